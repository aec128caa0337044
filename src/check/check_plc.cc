/*
 * Probes the PLC in steps, from its endpoints through certificate and session to clock and nodes,
 * and reports how each step it reaches turned out. CheckPlc drives the sequence and stops at the
 * first failure that leaves the later steps nothing to work on. One endpoint answer serves the
 * whole run: it is printed, searched for a secure endpoint, judged by its certificate and then
 * used to connect. The certificate has to be judged before the session, because opening the
 * session is what would send the password.
 */
#include "check/check_plc.h"

#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include "check/check_plc_nodes.h"
#include "common/strings.h"
#include "opcua/client/endpoints.h"  // PolicyAndModeText
#include "opcua/client/opcua_client.h"
#include "opcua/client/server_trust.h"  // the names of what is trusted
#include "opcua/encoding/services.h"
#include "opcua/secure/security_policy.h"
#include "opcua/secure/server_certificate.h"

namespace fl::check {
namespace {

using std::chrono::system_clock;

std::string TokenTypeName(opcua::UserTokenType type) {
  switch (type) {
    case opcua::UserTokenType::kAnonymous:
      return "anonymous";
    case opcua::UserTokenType::kUserName:
      return "user name";
    case opcua::UserTokenType::kCertificate:
      return "certificate";
    // Takes in every value other than the three above, so an unexpected type from the PLC still
    // gets a text.
    default:
      return "issued token";
  }
}

// "None/None (anonymous, user name), Basic256Sha256/SignAndEncrypt (user name)".
std::string EndpointsText(const std::vector<opcua::EndpointDescription>& endpoints) {
  std::string out;
  for (const opcua::EndpointDescription& e : endpoints) {
    std::string tokens;
    for (const opcua::UserTokenPolicy& t : e.user_identity_tokens) {
      // The separator depends on what has been gathered so far, so the first entry gets none. An
      // endpoint without token policies ends in empty brackets.
      tokens += StrCat(tokens.empty() ? "" : ", ", TokenTypeName(t.token_type));
    }
    out += StrCat(out.empty() ? "" : "; ", opcua::PolicyAndModeText(e), " (", tokens, ")");
  }
  return out.empty() ? "none" : out;
}

// The certificate the PLC presents: its facts (SHA-1 and SHA-256 thumbprints, subject,
// validity, application URI; expiry is shown, never judged) and whether the
// service trusts it. Unless it is the configured or the pinned one, why no
// session may be tried (so that no password reaches that server); nothing
// when one may.
std::optional<std::string> CheckServerCertificate(const std::string& der,
                                                  const opcua::OpcuaClientOptions& client,
                                                  CheckReport* report) {
  constexpr char kRefused[] = "not tried: the service would refuse this PLC's certificate";
  Result<opcua::ServerCertificateInfo> info = opcua::InspectServerCertificate(der);
  if (!info.ok()) {
    report->Fail("plc certificate", StrCat("the PLC's endpoint carries no readable certificate (",
                                           info.error().message(), ")"));
    return kRefused;
  }
  std::string detail = opcua::DescribeServerCertificate(*info);
  // The key is tested before trust is judged, so a certificate whose key fails is refused even
  // when it is the configured or the pinned one.
  if (Status key = opcua::CheckServerCertificateKey(*info); !key.ok()) {
    report->Fail("plc certificate", StrCat(detail, ": ", key.message()));
    return kRefused;
  }
  const bool configured = !client.server_certificate_file.empty();
  if (Status trusted = opcua::JudgeServerCertificate(client, *info); !trusted.ok()) {
    std::error_code ignored;
    // Tells a first contact, with nothing configured and no pin stored, from a certificate that
    // fails against a known one; the user gets a different reason for each. The error_code form
    // does not throw, and a pin path that cannot be queried counts as absent.
    if (!configured && !std::filesystem::exists(client.pin_file, ignored)) {
      report->Fail("plc certificate", StrCat(detail, "; ", trusted.message()));
      return "not tried: no PLC certificate is trusted yet, so the password is not sent";
    }
    report->Fail("plc certificate", trusted.message());
    return kRefused;
  }
  report->Pass(
      "plc certificate",
      StrCat(detail, "; ",
             configured ? StrCat("the one configured in ", opcua::kServerCertificateSetting)
                        : StrCat("the trusted one (", client.pin_file, ")")));
  // No value means that the session may be tried; on every other way out the text becomes the "plc
  // session" failure in CheckPlc.
  return std::nullopt;
}

// A fresh private directory for the session's certificate and key, removed
// with them on destruction: the check never touches the service's own files.
class CertDir {
 public:
  // An empty path() when none can be made (TMPDIR names no directory, say).
  CertDir() {
    std::error_code error;
    std::string pattern =
        (std::filesystem::temp_directory_path(error) / "feeding-logger-check-XXXXXX").string();
    // mkdtemp replaces the six X in place, so `pattern` holds the real name afterwards; the
    // directory is open to its owner alone. The error is tested first because a failed lookup
    // gives an empty path, and the directory would otherwise be made in the working directory.
    if (!error && ::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~CertDir() {
    std::error_code ignored;
    // The overload with an error code is used because an exception must not leave a destructor; a
    // directory that cannot be removed is left behind silently.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy would delete the directory on its own destruction while the first object still relied
  // on it.
  CertDir(const CertDir&) = delete;
  CertDir& operator=(const CertDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The PLC's current time (ns=0;i=2258) against the gateway's, taken at the
// middle of the read. False when the PLC gave no answer at all.
bool CheckClock(opcua::OpcuaClient& plc, std::chrono::seconds limit, CheckReport* report) {
  opcua::ReadRequest request;
  opcua::ReadValueId item;
  item.node_id = opcua::NodeId::Parse("i=2258").value();
  request.nodes_to_read.push_back(std::move(item));
  system_clock::time_point sent = system_clock::now();
  Result<opcua::ReadResponse> response = plc.Read(std::move(request));
  system_clock::time_point received = system_clock::now();
  const opcua::DateTime* time = nullptr;
  // The count is tested before results[0] is touched. An answer without exactly one result, or
  // with a value that is no DateTime, leaves `time` null.
  if (response.ok() && response->results.size() == 1) {
    time = response->results[0].value.get_if<opcua::DateTime>();
  }
  if (time == nullptr) {
    report->Fail("plc clock",
                 StrCat("the PLC's current time (i=2258) could not be read",
                        response.ok() ? std::string() : ": " + response.error().message()));
    // An answer with an unusable value still shows that the PLC responds, so the node checks go
    // ahead; a failed read makes CheckPlc skip them.
    return response.ok();
  }
  // Takes the PLC to have read its clock halfway through the exchange. Sent at 10.0 s and received
  // at 10.4 s gives 10.2 s; a PLC time of 12.2 s is then 2.0 s ahead. The estimate is off by at
  // most half the round trip, here 0.2 s.
  system_clock::time_point gateway = sent + (received - sent) / 2;
  double difference = std::chrono::duration<double>(time->ToSystemTime() - gateway).count();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::fabs(difference));
  std::string detail = StrCat("the PLC's clock is ", seconds, " s ",
                              difference >= 0 ? "ahead of" : "behind", " the gateway's");
  // Compares the unrounded difference and lets the limit itself pass. With a limit of 5 s, 5.04 s
  // fails although the line shows "5.0".
  if (std::fabs(difference) > static_cast<double>(limit.count())) {
    report->Fail("plc clock", StrCat(detail,
                                     "; points carry the gateway's time: check that the "
                                     "gateway's clock is right (NTP), then the PLC's"));
  } else {
    report->Pass("plc clock", detail);
  }
  return true;
}

}  // namespace

void CheckPlc(const PlcCheckOptions& options, CheckReport* report) {
  const std::string& url = options.endpoint_url;
  Result<std::vector<opcua::EndpointDescription>> endpoints =
      opcua::QueryEndpoints(url, options.step_timeout);
  if (!endpoints.ok()) {
    report->Fail("plc endpoint",
                 StrCat(url, " does not answer: ", endpoints.error().message(),
                        "; check opcua_ip_address, opcua_port, the network and that the PLC's "
                        "OPC UA server runs"));
    return;
  }
  report->Pass("plc endpoint", StrCat(url, " answers; endpoints: ", EndpointsText(*endpoints)));

  // Tested only after the endpoint query, so the report still tells whether the PLC answers when
  // no client options could be made from the settings.
  if (!options.client.ok()) {
    report->Fail("plc session", options.client.error().message());
    return;
  }
  // A copy, since the options are const and the check needs its own URL, timeout and pin handling.
  opcua::OpcuaClientOptions client = *options.client;
  client.endpoint_url = url;
  client.request_timeout = options.step_timeout;
  client.earlier_pin_file.clear();  // the check changes nothing
  const bool secure = client.security == opcua::SessionSecurity::kSecure;
  std::string session_kind = "plain session (no message security, anonymous)";
  // Declared before `plc` and so destroyed after it: the certificate and key stay on disk until
  // the client is gone. Stays empty for a plain session.
  std::optional<CertDir> key_dir;
  if (secure) {
    // The endpoint of this one answer is judged and then connected to: a
    // second query could be answered by another server.
    Result<opcua::EndpointDescription> endpoint = opcua::ChooseSecureEndpoint(client, *endpoints);
    if (!endpoint.ok()) {
      // With a policy set, the user must enable that one or change the setting; with none set, any
      // of the listed policies would do, hence the two texts.
      report->Fail("plc session",
                   client.security_policy != nullptr
                       ? StrCat("the PLC offers no endpoint with ", client.security_policy->name,
                                " and SignAndEncrypt; enable it on the PLC or change "
                                "opcua_security_policy")
                       : StrCat("the PLC offers no endpoint with SignAndEncrypt and one of ",
                                opcua::SecurePolicyNames(),
                                "; enable one on the PLC or switch opcua_tls_enabled off"));
      return;
    }
    session_kind =
        StrCat("secure session (", opcua::FindSecurePolicy(endpoint->security_policy_uri)->name,
               ", SignAndEncrypt, user '", client.identity.user_name, "')");
    // This has to stay ahead of ConnectOnce: a returned reason ends the check here, before the
    // user name and password can go to a server that the service would refuse.
    if (std::optional<std::string> not_tried =
            CheckServerCertificate(endpoint->server_certificate, client, report)) {
      report->Fail("plc session", *not_tried);
      return;
    }
    // Built in place because CertDir cannot be copied. An empty path means that no directory could
    // be made, and the session is not tried without one.
    if (key_dir.emplace().path().empty()) {
      report->Fail("plc session", "no temporary directory for the client certificate");
      return;
    }
  }

  // Gets the endpoints already judged rather than asking again. The key directory is empty text
  // for a plain session, which made none.
  Result<std::unique_ptr<opcua::OpcuaClient>> plc =
      opcua::ConnectOnce(client, *endpoints, key_dir ? key_dir->path() : std::string());
  if (!plc.ok()) {
    report->Fail("plc session",
                 StrCat(session_kind, " refused: ", plc.error().message(),
                        secure ? "; check opcua_username and opcua_password and that the "
                                 "PLC accepts the gateway's certificate"
                               : "; if the PLC takes no anonymous sessions, switch "
                                 "opcua_tls_enabled on and set a user"));
    return;
  }
  report->Pass("plc session", StrCat(session_kind, " accepted"));
  // A PLC that stopped answering would hold up every further step.
  if (CheckClock(**plc, options.max_clock_difference, report)) {
    CheckPlcNodes(**plc, options.nodes, report);
  } else {
    report->Fail("nodes", "not checked: the PLC stopped answering; run the check again");
  }
  (*plc)->Close();
}

}  // namespace fl::check
