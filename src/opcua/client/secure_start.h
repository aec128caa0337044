// The start-up steps of a secure session (one of our secure policies,
// SignAndEncrypt, user name), before the client connects:
//
//   1. the server's endpoints over a short-lived plain connection
//      (GetEndpoints, endpoints.h; the caller retries a failed one);
//   2. SelectSecureEndpoint: the endpoint with SignAndEncrypt and the policy
//      required by the settings, or else the first of kSecurePolicies the
//      server offers; of the highest security level among those; announced
//      by the info line "*" + policy URI + "MessageSecurityModeSignAndEncrypt";
//   3. MakeClientKeyPair: a new key and certificate (kCertFile, kKeyFile in
//      the working directory, host list kClientApplicationUri, 2048 bits),
//      once per start, then "Loading cert/key from %s/%s" and the pair
//      loaded; when it does not load, "Failed to load certificate: %s" and
//      the session goes on without it (every connection attempt then fails);
//      a key that is not RSA is an error;
//   4. SecureSessionFor: the session's options for the selected endpoint,
//      with the certificate it presents. That very certificate is the one
//      the channel is opened to, so it is the one the caller must judge
//      (server_trust.h) before it connects. The options judge the endpoints
//      of each CreateSession answer (CheckSessionEndpoints) before the
//      session is activated: the endpoint query travels unprotected, the
//      CreateSession answer under the channel's security.
//
// A certificate whose key is not RSA of 2048 to 4096 bits is no error here:
// every connection attempt then fails with the reason.
//
// Runs on the main thread at start-up; `info` receives the info lines.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_SECURE_START_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_SECURE_START_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "opcua/client/identity_token.h"
#include "opcua/client/session.h"
#include "opcua/secure/client_certificate.h"
#include "opcua/secure/security_policy.h"
#include "opcua/secure/server_certificate.h"

namespace fl::opcua {

// The part of SessionOptions a secure session sets.
struct SecureSessionOptions {
  std::shared_ptr<SecurityPolicy> security;
  UserIdentity identity;
  std::vector<UserTokenPolicy> user_token_policies;  // of the selected endpoint
  // The selected endpoint's certificate: the one the channel is opened to.
  ServerCertificateInfo server_certificate;
  // The selected endpoint as the query showed it, and the policy the
  // settings require (null: none), for CheckSessionEndpoints.
  EndpointDescription endpoint;
  const SecurePolicySuite* required = nullptr;

  // Sets the security, the identity, the user token policies, the session
  // timeout and check_server_endpoints (CheckSessionEndpoints).
  void ApplyTo(SessionOptions* options) const;
};

// Step 2, with the policy `required` (null: the first of ours the server
// offers). Error: "Failed to find suitable endpoint", followed by what the
// server offers when a required policy is missing.
Result<EndpointDescription> SelectSecureEndpoint(const std::vector<EndpointDescription>& endpoints,
                                                 const SecurePolicySuite* required,
                                                 const std::function<void(std::string)>& info);

// The value of the setting that requires a secure policy: empty (null: no
// requirement) or the name or URI of one of kSecurePolicies. Error: the
// value names none of them.
Result<const SecurePolicySuite*> ParseRequiredSecurePolicy(std::string_view value);

// Step 3. The key and certificate go into `cert_dir` (kCertFile, kKeyFile
// there) instead of the working directory when it is not empty. Errors carry
// the text of the line that ends the start: a certificate generation failure,
// or "Invalid private key". No error text holds key material.
Result<KeyPair> MakeClientKeyPair(const std::function<void(std::string)>& info,
                                  const std::string& cert_dir = "");

// Step 4, for the endpoint that SelectSecureEndpoint chose with `required`:
// the session logs in with a user-name token of `identity` (an empty name
// included). Errors: the endpoint's certificate does not parse, its policy
// is none of ours.
Result<SecureSessionOptions> SecureSessionFor(const EndpointDescription& endpoint,
                                              const SecurePolicySuite* required,
                                              const KeyPair& pair, const UserIdentity& identity);

// The endpoints of a CreateSession answer (`listed`) judged against
// `chosen`, the endpoint SelectSecureEndpoint took with `required` from the
// endpoint query (OPC 10000-4 §5.7.2: a difference ends the session). Both
// must hold:
//   - `listed` holds `chosen` (CheckListedEndpoint: one endpoint with its
//     transport profile, policy and mode, the same user token policies and,
//     when it names one, the same certificate; a server that lists the
//     endpoint under several host names or URLs passes);
//   - SelectSecureEndpoint takes the same policy from `listed` (with
//     chosen's transport profile): the query did not hide a policy the
//     server offers and we would rather use.
// Error (BadSecurityChecksFailed): "The PLC's endpoints in its CreateSession
// answer differ from its endpoint query (<what differs>); the session was
// closed without a user token: the endpoint query may have been altered on
// its way".
Status CheckSessionEndpoints(const EndpointDescription& chosen, const SecurePolicySuite* required,
                             const std::vector<EndpointDescription>& listed);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_SECURE_START_H_
