#include "opcua/client/secure_start.h"

#include "common/strings.h"
#include "opcua/client/client_identity.h"
#include "opcua/client/endpoints.h"
#include "opcua/secure/client_certificate.h"

namespace fl::opcua {

void SecureSessionOptions::ApplyTo(SessionOptions* options) const {
  options->security = security;
  options->identity = identity;
  options->user_token_policies = user_token_policies;
  options->requested_session_timeout_ms = requested_session_timeout_ms;
}

Result<SecureSessionOptions> PrepareSecureSession(const std::string& uri,
                                                  const UserIdentity& identity,
                                                  const std::function<void(std::string)>& info,
                                                  const std::string& cert_dir) {
  Result<std::vector<EndpointDescription>> endpoints = GetEndpoints(uri);
  if (!endpoints.ok()) return endpoints.error();
  std::optional<EndpointDescription> endpoint = SelectEndpoint(
      *endpoints, kSecurityPolicyBasic256Sha256Uri, MessageSecurityMode::kSignAndEncrypt);
  if (!endpoint) return Error("Failed to find suitable endpoint");
  info(StrCat("*", endpoint->security_policy_uri, "MessageSecurityModeSignAndEncrypt"));
  // A certificate that does not parse or has a key Basic256Sha256 cannot
  // use is no one to trust or refuse: the policy below refuses every
  // channel to it.
  std::optional<ServerCertificateInfo> presented;
  if (Result<ServerCertificateInfo> inspected =
          InspectServerCertificate(endpoint->server_certificate);
      inspected.ok() && CheckServerCertificateKey(*inspected).ok()) {
    presented = std::move(*inspected);
  }

  const std::string cert_file = cert_dir.empty() ? kCertFile : StrCat(cert_dir, "/", kCertFile);
  const std::string key_file = cert_dir.empty() ? kKeyFile : StrCat(cert_dir, "/", kKeyFile);
  CertificateRequest request;
  request.host = kClientApplicationUri;
  request.rsa_bits = kDefaultRsaBits;
  request.cert_file = cert_file;
  request.key_file = key_file;
  // A new key and certificate at every secure start.
  FL_RETURN_IF_ERROR(GenerateClientCertificate(request, info));

  info(StrCat("Loading cert/key from ", cert_file, "/", key_file));
  KeyPair pair;
  Result<KeyPair> loaded = LoadKeyPair(cert_file, key_file);
  if (loaded.ok()) {
    if (!IsRsaKey(loaded->private_key)) return Error("Invalid private key");
    pair = std::move(*loaded);
  } else {
    info(StrCat("Failed to load certificate: ", loaded.error().message()));
  }

  SecureSessionOptions options;
  FL_ASSIGN_OR_RETURN(options.security, Basic256Sha256SecurityPolicy(std::move(pair.certificate),
                                                                     std::move(pair.private_key),
                                                                     endpoint->server_certificate));
  options.identity = identity;
  options.user_token_policies = endpoint->user_identity_tokens;
  options.server_certificate = std::move(presented);
  return options;
}

}  // namespace fl::opcua
