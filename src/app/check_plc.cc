/*
 * Tests the connection to a PLC stage by stage and puts a pass or fail entry with a hint for each
 * finding into the caller's CheckReport. The endpoint query comes first, because its answer
 * supplies both the list shown to the user and the certificate that the secure branch examines.
 * That branch then fills the same session options the plain path uses, so connecting, the clock
 * check and the node check are common to both. A failure that leaves nothing to build on ends the
 * run early, while a bad certificate date or a clock that is off is only recorded.
 */
#include "app/check_plc.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/check_plc_nodes.h"
#include "common/strings.h"
#include "common/time_text.h"
#include "opcua/client/client_identity.h"
#include "opcua/client/endpoints.h"
#include "opcua/client/secure_start.h"
#include "opcua/client/ua_client.h"
#include "opcua/encoding/services.h"
#include "opcua/secure/security_policy.h"

namespace fl::app {
namespace {

using std::chrono::system_clock;

std::string ModeName(opcua::MessageSecurityMode mode) {
  switch (mode) {
    case opcua::MessageSecurityMode::kNone:
      return "None";
    case opcua::MessageSecurityMode::kSign:
      return "Sign";
    case opcua::MessageSecurityMode::kSignAndEncrypt:
      return "SignAndEncrypt";
    default:
      return "Invalid";
  }
}

// The default branch takes issued tokens and also any value outside the enumeration.
std::string TokenTypeName(opcua::UserTokenType type) {
  switch (type) {
    case opcua::UserTokenType::kAnonymous:
      return "anonymous";
    case opcua::UserTokenType::kUserName:
      return "user name";
    case opcua::UserTokenType::kCertificate:
      return "certificate";
    default:
      return "issued token";
  }
}

// "None/None (anonymous, user name), Basic256Sha256/SignAndEncrypt (user name)".
std::string EndpointsText(const std::vector<opcua::EndpointDescription>& endpoints) {
  std::string out;
  for (const opcua::EndpointDescription& e : endpoints) {
    // Keeps the part after the last '#', so a URI ending in "SecurityPolicy#None" gives "None".
    // Without a '#', rfind returns npos, npos + 1 wraps to 0 and the whole URI is shown.
    std::string policy = e.security_policy_uri.substr(e.security_policy_uri.rfind('#') + 1);
    std::string tokens;
    for (const opcua::UserTokenPolicy& t : e.user_identity_tokens) {
      tokens += StrCat(tokens.empty() ? "" : ", ", TokenTypeName(t.token_type));
    }
    out +=
        StrCat(out.empty() ? "" : "; ", policy, "/", ModeName(e.security_mode), " (", tokens, ")");
  }
  // An empty list reads "none" in the report; an endpoint without token policies still appears,
  // with empty parentheses.
  return out.empty() ? "none" : out;
}

std::optional<system_clock::time_point> AsTimePoint(const ASN1_TIME* time) {
  std::tm tm{};
  // The null test has to come first: ASN1_TIME_to_tm takes a null time to mean the current time
  // and would report success.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  // The broken-down time is in UTC, hence timegm; mktime would shift it by the gateway's time
  // zone.
  return system_clock::from_time_t(timegm(&tm));
}

// The server certificate's SHA-1 thumbprint and validity.
void CheckServerCertificate(const std::string& der, CheckReport* report) {
  // d2i_X509 advances the pointer it is given, so it gets a separate variable. Empty or malformed
  // data yields null, which is reported below.
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
  if (cert == nullptr) {
    report->Fail("plc certificate", "the PLC's endpoint carries no readable certificate");
    return;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::string thumbprint;
  if (X509_digest(cert, EVP_sha1(), digest, &length) == 1) {
    for (unsigned int i = 0; i < length; ++i) {
      // Room for a colon, two hex digits and the terminating null. The first byte has no colon, so
      // 0x0a, 0xff becomes "0a:ff".
      char hex[4];
      std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : ":%02x", digest[i]);
      thumbprint += hex;
    }
  }
  // The get0 functions return pointers into the certificate, so both times must be converted
  // before X509_free.
  std::optional<system_clock::time_point> from = AsTimePoint(X509_get0_notBefore(cert));
  std::optional<system_clock::time_point> to = AsTimePoint(X509_get0_notAfter(cert));
  X509_free(cert);
  if (!from.has_value() || !to.has_value()) {
    report->Fail("plc certificate", StrCat("SHA-1 ", thumbprint, "; validity unreadable"));
    return;
  }
  std::string detail = StrCat("SHA-1 ", thumbprint, "; valid from ", UtcRfc3339Seconds(*from),
                              " to ", UtcRfc3339Seconds(*to));
  // One reading serves both comparisons. Both ends of the validity period count as valid.
  system_clock::time_point now = system_clock::now();
  if (now < *from) {
    report->Fail("plc certificate",
                 StrCat(detail, ": not valid yet; check the clocks of the PLC and the gateway"));
  } else if (now > *to) {
    report->Fail("plc certificate",
                 StrCat(detail, ": expired; give the PLC's OPC UA server a new certificate"));
  } else {
    report->Pass("plc certificate", detail);
  }
}

// A fresh private directory for the session's certificate and key, removed
// with them on destruction: the check never touches the service's own files.
class CertDir {
 public:
  CertDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "feeding-logger-check-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it gets a writable string. On
    // failure path_ stays empty; callers test for that, and the destructor then removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~CertDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy would delete the directory while the other object still uses it.
  CertDir(const CertDir&) = delete;
  CertDir& operator=(const CertDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The PLC's current time (ns=0;i=2258) against the gateway's, taken at the
// middle of the read. False when the PLC gave no answer at all.
bool CheckClock(opcua::UaClient& session, std::chrono::seconds limit, CheckReport* report) {
  opcua::ReadRequest request;
  opcua::ReadValueId item;
  item.node_id = opcua::NodeId::Parse("i=2258").value();
  request.nodes_to_read.push_back(std::move(item));
  system_clock::time_point sent = system_clock::now();
  Result<opcua::ReadResponse> response = session.Read(std::move(request));
  system_clock::time_point received = system_clock::now();
  const opcua::DateTime* time = nullptr;
  if (response.ok() && response->results.size() == 1) {
    // A value of another type leaves time null and is reported like a failed read.
    time = response->results[0].value.get_if<opcua::DateTime>();
  }
  if (time == nullptr) {
    report->Fail("plc clock",
                 StrCat("the PLC's current time (i=2258) could not be read",
                        response.ok() ? std::string() : ": " + response.error().message()));
    // An answer without a usable time still counts as an answer, so the caller goes on to the
    // nodes; only a failed request returns false.
    return response.ok();
  }
  // Assumes the PLC read its clock halfway through. Sent at 10.0 s and received at 10.4 s gives
  // 10.2 s; a PLC time of 13.2 s is then 3.0 s ahead.
  system_clock::time_point gateway = sent + (received - sent) / 2;
  double difference = std::chrono::duration<double>(time->ToSystemTime() - gateway).count();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::fabs(difference));
  std::string detail = StrCat("the PLC's clock is ", seconds, " s ",
                              difference >= 0 ? "ahead of" : "behind", " the gateway's");
  // Compares the unrounded value, and a difference equal to the limit passes. With a limit of 5 s,
  // 5.04 s is printed as 5.0 and still fails.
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

// Runs the stages in order and returns nothing; the outcome is in the report alone. An early
// return leaves the later stages without an entry. The step timeout applies to the endpoint query
// and to each session request, not to the run as a whole.
void CheckPlc(const PlcCheckOptions& options, CheckReport* report) {
  const std::string& url = options.endpoint_url;
  Result<std::vector<opcua::EndpointDescription>> endpoints =
      opcua::GetEndpoints(url, options.step_timeout);
  if (!endpoints.ok()) {
    report->Fail("plc endpoint",
                 StrCat(url, " does not answer: ", endpoints.error().message(),
                        "; check opcua_ip_address, opcua_port, the network and that the PLC's "
                        "OPC UA server runs"));
    return;
  }
  report->Pass("plc endpoint", StrCat(url, " answers; endpoints: ", EndpointsText(*endpoints)));

  opcua::UaClientOptions session_options;
  session_options.endpoint_url = url;
  session_options.session_name_prefix = opcua::kSessionNamePrefix;
  session_options.request_timeout = options.step_timeout;
  std::string session_kind = "plain session (no message security, anonymous)";
  if (options.secure) {
    session_kind = StrCat("secure session (Basic256Sha256, SignAndEncrypt, user '",
                          options.identity.user_name, "')");
    std::optional<opcua::EndpointDescription> endpoint =
        opcua::SelectEndpoint(*endpoints, opcua::kSecurityPolicyBasic256Sha256Uri,
                              opcua::MessageSecurityMode::kSignAndEncrypt);
    if (!endpoint.has_value()) {
      report->Fail("plc session",
                   "the PLC offers no endpoint with Basic256Sha256 and SignAndEncrypt; enable "
                   "one on the PLC or switch opcua_tls_enabled off");
      return;
    }
    // The result does not stop the run: with an expired certificate the session is still tried, so
    // the report shows both findings.
    CheckServerCertificate(endpoint->server_certificate, report);
    // Lives only to the end of this block, so the directory is gone before Connect runs; the
    // session has to work from session_options alone.
    CertDir cert_dir;
    if (cert_dir.path().empty()) {
      report->Fail("plc session", "no temporary directory for the client certificate");
      return;
    }
    Result<opcua::SecureSessionOptions> secure = opcua::PrepareSecureSession(
        url, options.identity, [](const std::string&) {}, cert_dir.path());
    if (!secure.ok()) {
      report->Fail("plc session", StrCat(session_kind, ": ", secure.error().message()));
      return;
    }
    // Must happen before session_options is moved into the client below.
    secure->ApplyTo(&session_options);
  }

  opcua::UaClient session(std::move(session_options));
  if (Status connected = session.Connect(); !connected.ok()) {
    report->Fail("plc session",
                 StrCat(session_kind, " refused: ", connected.message(),
                        options.secure ? "; check opcua_username and opcua_password and that the "
                                         "PLC accepts the gateway's certificate"
                                       : "; if the PLC takes no anonymous sessions, switch "
                                         "opcua_tls_enabled on and set a user"));
    return;
  }
  report->Pass("plc session", StrCat(session_kind, " accepted"));
  // A PLC that stopped answering would hold up every further step.
  if (CheckClock(session, options.max_clock_difference, report)) {
    CheckPlcNodes(session, options.nodes, report);
  } else {
    // Gives the skipped stage an entry of its own, so that the missing node results are not
    // mistaken for a pass.
    report->Fail("nodes", "not checked: the PLC stopped answering; run the check again");
  }
  (void)session.Close();
}

}  // namespace fl::app
