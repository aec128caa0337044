#include "check/check_trust.h"

#include "common/strings.h"
#include "intake/plc_options.h"
#include "opcua/client/server_trust.h"
#include "opcua/secure/server_certificate.h"

namespace fl::check {

void TrustPlcCertificate(const config::Settings& settings, const std::string& pin_file,
                         CheckReport* report) {
  constexpr char kName[] = "plc certificate";
  if (settings.test_mode) {
    report->Fail(kName, "test mode: there is no PLC to trust");
    return;
  }
  if (!settings.opcua_server_certificate.empty()) {
    report->Fail(
        kName, StrCat("the trusted certificate is configured in ", opcua::kServerCertificateSetting,
                      " (", settings.opcua_server_certificate,
                      "); replace that file with the PLC's new certificate instead"));
    return;
  }
  Result<opcua::OpcuaClientOptions> client = intake::PlcClientOptions(settings);
  if (!client.ok()) {
    report->Fail(kName, StrCat(client.error().message(), "; nothing was changed"));
    return;
  }
  Result<opcua::ServerCertificateInfo> presented =
      opcua::FetchPresentedCertificate(client->endpoint_url, client->security_policy);
  if (!presented.ok()) {
    report->Fail(kName, StrCat("the PLC's certificate could not be fetched: ",
                               presented.error().message(), "; nothing was changed"));
    return;
  }
  std::string detail = opcua::DescribeServerCertificate(*presented);
  if (Status key = opcua::CheckServerCertificateKey(*presented); !key.ok()) {
    report->Fail(kName, StrCat(detail, ": ", key.message(), "; nothing was changed"));
    return;
  }
  if (Status pinned = opcua::PinServerCertificate(pin_file, presented->der); !pinned.ok()) {
    report->Fail(kName, StrCat(detail, "; could not be kept in ", pin_file, ": ", pinned.message(),
                               " (run the check as root or as the service's user)"));
    return;
  }
  report->Pass(kName, StrCat("now trusted (kept in ", pin_file, "): ", detail,
                             "; restart the service to use it"));
}

}  // namespace fl::check
