#include "opcua/client/identity_token.h"

#include <openssl/crypto.h>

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
// server nonce.
Result<UserNameIdentityToken> EncryptPassword(UserNameIdentityToken token,
                                              std::string_view policy_uri,
                                              const TokenContext& context) {
  if (policy_uri == kSecurityPolicyNoneUri) return token;
  const TokenEncryption* encryption = nullptr;
  for (const TokenEncryption& e : kTokenEncryptions) {
    if (e.policy_uri == policy_uri) encryption = &e;
  }
  if (encryption == nullptr) {
    return Error::WithCode(kBadSecurityPolicyRejected, StrCat("user token security policy \"",
                                                              policy_uri, "\" is not supported"));
  }
  if (context.server_nonce.empty()) {
    return Error::WithCode(kBadNonceInvalid, "no server nonce to encrypt the password with");
  }
  Result<EvpKey> key = PublicKeyOfCertificate(context.server_certificate);
  if (!key.ok()) return Error::Wrap("the server certificate for the password: ", key.error());
  BinaryWriter plain;
  plain.WriteUInt32(static_cast<uint32_t>(token.password.size() + context.server_nonce.size()));
  std::string secret = StrCat(plain.data(), token.password, context.server_nonce);
  Result<std::string> encrypted = RsaEncrypt(*key, secret, encryption->padding);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!encrypted.ok()) return Error::Wrap("encrypting the password: ", encrypted.error());
  token.password = std::move(*encrypted);
  token.encryption_algorithm = encryption->algorithm_uri;
  return token;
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
  token.password = identity->password;
  std::string_view policy_uri = p != nullptr && !p->security_policy_uri.empty()
                                    ? std::string_view(p->security_policy_uri)
                                    : std::string_view(context.channel_policy_uri);
  FL_ASSIGN_OR_RETURN(token, EncryptPassword(std::move(token), policy_uri, context));
  return MakeExtensionObject(token);
}

}  // namespace fl::opcua
