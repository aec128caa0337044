// The start-up steps of a secure session (Basic256Sha256, SignAndEncrypt,
// user name), before the client connects:
//
//   1. the server's endpoints over a short-lived plain connection (once, not
//      retried);
//   2. the endpoint with Basic256Sha256 and SignAndEncrypt of the highest
//      security level, announced by the info line "*" + policy URI +
//      "MessageSecurityModeSignAndEncrypt";
//   3. a new key and certificate (kCertFile, kKeyFile in the working
//      directory, host list kClientApplicationUri, 2048 bits);
//   4. "Loading cert/key from %s/%s" and the pair loaded; when it does not
//      load, "Failed to load certificate: %s" and the session goes on without
//      it (every connection attempt then fails); a key that is not RSA is an
//      error.
//
// An endpoint certificate that does not parse, or whose key is not RSA of
// 2048 to 4096 bits, is no error here: every connection attempt then fails
// with the reason. Whether the certificate is trusted is for the caller to
// judge (server_trust.h) before it connects.
//
// Runs on the main task at start-up; `info` receives the info lines.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_SECURE_START_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_SECURE_START_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "opcua/client/identity_token.h"
#include "opcua/client/session.h"
#include "opcua/secure/security_policy.h"
#include "opcua/secure/server_certificate.h"

namespace fl::opcua {

// The part of SessionOptions a secure session sets.
struct SecureSessionOptions {
  std::shared_ptr<SecurityPolicy> security;
  UserIdentity identity;
  std::vector<UserTokenPolicy> user_token_policies;  // of the selected endpoint
  double requested_session_timeout_ms = 600000;      // 10 minutes
  // The selected endpoint's certificate, when it is one the session can use.
  std::optional<ServerCertificateInfo> server_certificate;

  void ApplyTo(SessionOptions* options) const;
};

// Steps 1 to 4 for the server at `uri`; the session logs in with a user-name
// token of `identity` (an empty name included). An error's message is the
// text of the fatal line that ends the process: the endpoint query's error,
// "Failed to find suitable endpoint", a certificate generation failure, or
// "Invalid private key". No error text holds the password or key material.
// The key and certificate go into `cert_dir` (kCertFile, kKeyFile there)
// instead of the working directory when it is not empty.
Result<SecureSessionOptions> PrepareSecureSession(const std::string& uri,
                                                  const UserIdentity& identity,
                                                  const std::function<void(std::string)>& info,
                                                  const std::string& cert_dir = "");

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_SECURE_START_H_
