#include "opcua/client/identity_token.h"

#include "common/secret_text.h"
#include "common/strings.h"
#include "opcua/encoding/binary.h"
#include "opcua/encoding/status_code.h"
#include "opcua/secure/crypto.h"
#include "opcua/secure/security_policy.h"

namespace fl::opcua {
namespace {

const UserTokenPolicy* FirstOfType(const std::vector<UserTokenPolicy>& policies,
                                   UserTokenType type) {
  for (const UserTokenPolicy& p : policies) {
    if (p.token_type == type) return &p;
  }
  return nullptr;
}

// How each security policy encrypts a user token's secret (OPC 10000-7
// policy profiles): the RSA padding and the URI of that algorithm.
struct TokenEncryption {
  std::string_view policy_uri;
  RsaPadding padding;
  std::string_view algorithm_uri;
};
constexpr std::string_view kRsa15Uri = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";
constexpr TokenEncryption kTokenEncryptions[] = {
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15", RsaPadding::kPkcs1V15, kRsa15Uri},
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic256", RsaPadding::kOaepSha1, kRsaOaepUri},
    {kSecurityPolicyBasic256Sha256Uri, RsaPadding::kOaepSha1, kRsaOaepUri},
    {kSecurityPolicyAes128Sha256RsaOaepUri, RsaPadding::kOaepSha1, kRsaOaepUri},
    {kSecurityPolicyAes256Sha256RsaPssUri, RsaPadding::kOaepSha256, kRsaOaepSha256Uri},
};

// OPC 10000-4 §7.41: the password is sent as is under None; otherwise
// encrypted to the server's certificate over length (UInt32) || password ||
// server nonce. `token` gets it in its password field.
Status SetPassword(UserNameIdentityToken* token, std::string_view password,
                   std::string_view policy_uri, const TokenContext& context) {
  if (policy_uri == kSecurityPolicyNoneUri) {
    token->password.assign(password);  // wiped by MakeIdentityToken
    return OkStatus();
  }
  const TokenEncryption* encryption = nullptr;
  for (const TokenEncryption& e : kTokenEncryptions) {
    if (e.policy_uri == policy_uri) encryption = &e;
  }
  if (encryption == nullptr) {
    return ErrorWithCode(kBadSecurityPolicyRejected, StrCat("user token security policy \"",
                                                            policy_uri, "\" is not supported"));
  }
  if (context.server_nonce.empty()) {
    return ErrorWithCode(kBadNonceInvalid, "no server nonce to encrypt the password with");
  }
  Result<EvpKey> key = PublicKeyOfCertificate(context.server_certificate);
  if (!key.ok()) return Error::Wrap("the server certificate for the password: ", key.error());
  BinaryWriter length;
  length.WriteUInt32(static_cast<uint32_t>(password.size() + context.server_nonce.size()));
  std::string secret;  // one buffer of its final size, wiped below
  secret.reserve(length.size() + password.size() + context.server_nonce.size());
  secret.append(length.data()).append(password).append(context.server_nonce);
  Result<std::string> encrypted = RsaEncrypt(*key, secret, encryption->padding);
  WipeText(&secret);
  if (!encrypted.ok()) return Error::Wrap("encrypting the password: ", encrypted.error());
  token->password = std::move(*encrypted);
  token->encryption_algorithm = encryption->algorithm_uri;
  return OkStatus();
}

// The token's encoding in one buffer of its final size: the password in it
// is never left behind in a buffer the writer outgrew.
ExtensionObject EncodeToken(const UserNameIdentityToken& token) {
  UserNameIdentityToken stand_in;
  stand_in.policy_id = token.policy_id;
  stand_in.user_name = token.user_name;
  stand_in.password.assign(token.password.size(), '\0');
  stand_in.encryption_algorithm = token.encryption_algorithm;
  BinaryWriter measure;
  Encode(measure, stand_in);
  BinaryWriter w;
  w.Reserve(measure.size());
  Encode(w, token);
  return ExtensionObject{NodeId::Numeric(0, UserNameIdentityToken::kEncodingId),
                         ExtensionObject::Encoding::kBinary, w.Release()};
}

}  // namespace

std::vector<UserTokenPolicy> TokenPoliciesOf(const std::vector<EndpointDescription>& endpoints,
                                             std::string_view policy_uri,
                                             MessageSecurityMode mode) {
  for (const EndpointDescription& e : endpoints) {
    if (e.security_policy_uri == policy_uri && e.security_mode == mode) {
      return e.user_identity_tokens;
    }
  }
  return {};
}

Result<ExtensionObject> MakeIdentityToken(const std::optional<UserIdentity>& identity,
                                          const TokenContext& context) {
  if (!identity.has_value()) {
    const UserTokenPolicy* p = FirstOfType(context.policies, UserTokenType::kAnonymous);
    return MakeExtensionObject(AnonymousIdentityToken{p != nullptr ? p->policy_id : ""});
  }
  const UserTokenPolicy* p = FirstOfType(context.policies, UserTokenType::kUserName);
  UserNameIdentityToken token;
  token.policy_id = p != nullptr ? p->policy_id : "";
  token.user_name = identity->user_name;
  std::string_view policy_uri = p != nullptr && !p->security_policy_uri.empty()
                                    ? std::string_view(p->security_policy_uri)
                                    : std::string_view(context.channel_policy_uri);
  Status set = SetPassword(&token, identity->password.view(), policy_uri, context);
  if (!set.ok()) {
    WipeText(&token.password);
    return set.error();
  }
  ExtensionObject encoded = EncodeToken(token);
  WipeText(&token.password);
  return encoded;
}

std::string EncodeActivateSession(ActivateSessionRequest request) {
  // The size, from a stand-in token of the same length.
  ExtensionObject token = std::move(request.user_identity_token);
  request.user_identity_token =
      ExtensionObject{token.type_id, token.encoding, std::string(token.body.size(), '\0')};
  const size_t size = EncodeMessage(request).size();
  request.user_identity_token = std::move(token);
  BinaryWriter w;
  w.Reserve(size);
  WriteTypeId(w, ActivateSessionRequest::kEncodingId);
  Encode(w, request);
  WipeText(&request.user_identity_token.body);
  WipeText(&token.body);  // moved from: empty, unless the move copied it
  return w.Release();
}

}  // namespace fl::opcua
