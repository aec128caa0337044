/*
 * Picks the endpoint of a secure session, makes the client's key pair and builds the options that
 * tie the session to that endpoint's certificate. An endpoint goes from SelectSecureEndpoint into
 * SecureSessionFor together with the pair from MakeClientKeyPair, and ApplyTo copies the result
 * into the session's own options. The chosen endpoint and the required policy travel along, so
 * that CheckSessionEndpoints can later run the same selection on the list the server gives inside
 * the session and compare the outcomes.
 */
#include "opcua/client/secure_start.h"

#include "common/strings.h"
#include "opcua/client/client_identity.h"
#include "opcua/client/endpoints.h"

namespace fl::opcua {

void SecureSessionOptions::ApplyTo(SessionOptions* options) const {
  options->security = security;
  options->identity = identity;
  options->user_token_policies = user_token_policies;
  // The lambda holds its own copy of the endpoint, so it may run after this object is gone.
  // `required` is copied as a pointer only: the suite it points to must outlive the session
  // options.
  options->check_server_endpoints =
      [chosen = endpoint, required = required](const std::vector<EndpointDescription>& listed) {
        return CheckSessionEndpoints(chosen, required, listed);
      };
}

// `info` must hold a callable, since calling an empty std::function throws; a caller that wants no
// line passes a lambda that does nothing.
Result<EndpointDescription> SelectSecureEndpoint(const std::vector<EndpointDescription>& endpoints,
                                                 const SecurePolicySuite* required,
                                                 const std::function<void(std::string)>& info) {
  std::optional<EndpointDescription> endpoint;
  // A missing required policy returns here, before the loop below, so the choice never falls back
  // to another policy of ours.
  if (required != nullptr) {
    endpoint = SelectEndpoint(endpoints, required->uri, MessageSecurityMode::kSignAndEncrypt);
    if (!endpoint) {
      return FatalLineError(StrCat("Failed to find suitable endpoint: ", required->name,
                                   " with SignAndEncrypt is required; the PLC offers ",
                                   OfferedPoliciesText(endpoints)));
    }
  }
  // The order of kSecurePolicies is the order of preference, not the order of the server's list.
  // An endpoint found for `required` ends the loop at once.
  for (const SecurePolicySuite& suite : kSecurePolicies) {
    if (endpoint) break;
    endpoint = SelectEndpoint(endpoints, suite.uri, MessageSecurityMode::kSignAndEncrypt);
  }
  if (!endpoint) return FatalLineError("Failed to find suitable endpoint");
  info(StrCat("*", endpoint->security_policy_uri, "MessageSecurityModeSignAndEncrypt"));
  return std::move(*endpoint);
}

Result<const SecurePolicySuite*> ParseRequiredSecurePolicy(std::string_view value) {
  if (value.empty()) return nullptr;
  const SecurePolicySuite* suite = FindSecurePolicy(value);
  if (suite == nullptr) {
    return Error(StrCat("'", value, "' is none of ", SecurePolicyNames()));
  }
  return suite;
}

Result<KeyPair> MakeClientKeyPair(const std::function<void(std::string)>& info,
                                  const std::string& cert_dir) {
  const std::string cert_file = cert_dir.empty() ? kCertFile : StrCat(cert_dir, "/", kCertFile);
  const std::string key_file = cert_dir.empty() ? kKeyFile : StrCat(cert_dir, "/", kKeyFile);
  CertificateRequest request;
  request.host = kClientApplicationUri;
  request.rsa_bits = kDefaultRsaBits;
  request.cert_file = cert_file;
  request.key_file = key_file;
  // A failed generation returns before the load, so a pair left in these files by an earlier run
  // is not taken up in its place.
  FL_RETURN_IF_ERROR(GenerateClientCertificate(request, info));

  info(StrCat("Loading cert/key from ", cert_file, "/", key_file));
  Result<KeyPair> loaded = LoadKeyPair(cert_file, key_file);
  // A pair that does not load is no error but an empty KeyPair. The return also keeps the key
  // check below from reading a result that holds no value.
  if (!loaded.ok()) {
    info(StrCat("Failed to load certificate: ", loaded.error().message()));
    return KeyPair{};
  }
  if (!IsRsaKey(loaded->private_key)) return Error("Invalid private key");
  return loaded;
}

Result<SecureSessionOptions> SecureSessionFor(const EndpointDescription& endpoint,
                                              const SecurePolicySuite* required,
                                              const KeyPair& pair, const UserIdentity& identity) {
  SecureSessionOptions options;
  options.endpoint = endpoint;
  options.required = required;
  // The certificate inspected here and the one given to NewSecurePolicy are the same bytes of
  // `endpoint`. Taking either from elsewhere would let the caller judge one certificate while the
  // channel uses another.
  FL_ASSIGN_OR_RETURN(options.server_certificate,
                      InspectServerCertificate(endpoint.server_certificate));
  const SecurePolicySuite* suite = FindSecurePolicy(endpoint.security_policy_uri);
  if (suite == nullptr) {
    return Error(StrCat("security policy \"", endpoint.security_policy_uri, "\" is not supported"));
  }
  FL_ASSIGN_OR_RETURN(options.security, NewSecurePolicy(*suite, pair.certificate, pair.private_key,
                                                        endpoint.server_certificate));
  options.identity = identity;
  options.user_token_policies = endpoint.user_identity_tokens;
  return options;
}

}  // namespace fl::opcua

namespace fl::opcua {

Status CheckSessionEndpoints(const EndpointDescription& chosen, const SecurePolicySuite* required,
                             const std::vector<EndpointDescription>& listed) {
  // The text of the fatal line that ends the start.
  auto differ = [](const std::string& what) {
    return ErrorWithCode(
        kBadSecurityChecksFailed,
        StrCat("The PLC's endpoints in its CreateSession answer differ from its endpoint query (",
               what,
               "); the session was closed without a user token: the endpoint query may have been "
               "altered on its way"));
  };
  if (Status held = CheckListedEndpoint(chosen, listed); !held.ok()) return differ(held.message());
  // Only endpoints with the chosen one's transport profile compete below; otherwise a better
  // policy offered over another transport would count as a difference. A profile left empty on
  // either side counts as a match.
  std::vector<EndpointDescription> same_transport;
  for (const EndpointDescription& e : listed) {
    if (chosen.transport_profile_uri.empty() || e.transport_profile_uri.empty() ||
        e.transport_profile_uri == chosen.transport_profile_uri) {
      same_transport.push_back(e);
    }
  }
  Result<EndpointDescription> preferred =
      SelectSecureEndpoint(same_transport, required, [](const std::string&) {});
  // Only the policy is compared, so the same policy under another URL passes. Example:
  // kSecurePolicies prefers A to B, the query showed only B and B was chosen; a session answer
  // with A and B makes the selection take A, which is refused. With B required, both selections
  // look for B alone.
  if (preferred.ok() && preferred->security_policy_uri != chosen.security_policy_uri) {
    return differ(StrCat("the session answer lists ", PolicyAndModeText(*preferred),
                         ", which the endpoint query did not show and which would have been "
                         "chosen over ",
                         PolicyAndModeText(chosen)));
  }
  return OkStatus();
}

}  // namespace fl::opcua
