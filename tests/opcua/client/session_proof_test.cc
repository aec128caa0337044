// What a secure session checks and signs around CreateSession and
// ActivateSession: the server's endpoints in the CreateSession answer
// against the endpoint query (each field that tells how the session is
// secured, altered one at a time, and the lists real servers send), and the
// client signature over the leaf of a server certificate chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opcua/client/endpoints.h"
#include "opcua/client/identity_token.h"
#include "opcua/client/secure_start.h"
#include "opcua/encoding/status_code.h"
#include "opcua/secure/client_certificate.h"
#include "opcua/secure/crypto.h"
#include "opcua/secure/security_policy.h"
#include "opcua/secure/server_certificate.h"
#include "testing/testing.h"

namespace fl::opcua {
namespace {

using ::fl::testing::Contains;
using ::fl::testing::TempDir;

constexpr char kBinary[] = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
constexpr char kHttps[] = "http://opcfoundation.org/UA-Profile/Transport/https-uabinary";

// Key pairs made once: "plc" and "other" stand for two server certificates.
class SessionProofTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (const char* name : {"client", "plc", "other"}) {
      CertificateRequest request;
      request.host = std::string("urn:test:") + name;
      request.cert_file = *dir_ / (std::string(name) + ".pem");
      request.key_file = *dir_ / (std::string(name) + ".key");
      ASSERT_TRUE(GenerateClientCertificate(request, [](std::string) {}).ok());
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  static KeyPair Pair(const std::string& name) {
    Result<KeyPair> pair = LoadKeyPair(*dir_ / (name + ".pem"), *dir_ / (name + ".key"));
    EXPECT_TRUE(pair.ok()) << pair.error().message();
    return pair.ok() ? *pair : KeyPair{};
  }
  static std::string Der(const std::string& name) { return Pair(name).certificate; }

  static TempDir* dir_;
};
TempDir* SessionProofTest::dir_ = nullptr;

EndpointDescription Endpoint(std::string_view policy, MessageSecurityMode mode,
                             const std::string& certificate) {
  EndpointDescription e;
  e.endpoint_url = "opc.tcp://plc:4840";
  e.security_policy_uri = std::string(policy);
  e.security_mode = mode;
  e.server_certificate = certificate;
  e.transport_profile_uri = kBinary;
  e.security_level = 3;
  e.user_identity_tokens = {
      {"anonymous_1", UserTokenType::kAnonymous, "", "", ""},
      {"username_1", UserTokenType::kUserName, "", "",
       std::string(kSecurityPolicyBasic256Sha256Uri)},
  };
  return e;
}

// Each case alters what the CreateSession answer lists against the endpoint
// the query showed (Basic256Sha256, SignAndEncrypt, the "plc" certificate);
// "" for an answer that must pass, else a part of the refusal.
TEST_F(SessionProofTest, SessionEndpointsAgainstTheQuery) {
  const std::string plc = Der("plc");
  const EndpointDescription chosen =
      Endpoint(kSecurityPolicyBasic256Sha256Uri, MessageSecurityMode::kSignAndEncrypt, plc);
  const EndpointDescription none = Endpoint(kSecurityPolicyNoneUri, MessageSecurityMode::kNone, "");
  using Change = std::function<void(std::vector<EndpointDescription>&)>;
  auto secure = [](std::vector<EndpointDescription>& l) -> EndpointDescription& { return l[1]; };
  const struct {
    const char* name;
    Change change;
    std::string refusal;
  } cases[] = {
      {"the same", [](auto&) {}, ""},
      // Servers are asked to leave the certificate out of this list.
      {"no certificate listed", [&](auto& l) { secure(l).server_certificate.clear(); }, ""},
      {"the certificate as a chain",
       [&](auto& l) { secure(l).server_certificate = plc + Der("other"); }, ""},
      {"token policies in another order",
       [&](auto& l) {
         std::swap(secure(l).user_identity_tokens[0], secure(l).user_identity_tokens[1]);
       },
       ""},
      {"another host name first, with other policies",
       [&](auto& l) {
         EndpointDescription alias = secure(l);
         alias.endpoint_url = "opc.tcp://192.168.0.10:4840";
         alias.user_identity_tokens.pop_back();
         l.insert(l.begin() + 1, alias);
       },
       ""},
      {"another transport with other policies",
       [&](auto& l) {
         EndpointDescription https = secure(l);
         https.transport_profile_uri = kHttps;
         https.user_identity_tokens.clear();
         secure(l) = https;
         l.push_back(chosen);
       },
       ""},
      {"url, level and server description differ",
       [&](auto& l) {
         secure(l).endpoint_url = "opc.tcp://PLC.local:4840";
         secure(l).security_level = 1;
         secure(l).server.application_uri = "urn:elsewhere";
       },
       ""},
      {"policy altered",
       [&](auto& l) {
         secure(l).security_policy_uri = std::string(kSecurityPolicyAes128Sha256RsaOaepUri);
       },
       "there is no Basic256Sha256/SignAndEncrypt endpoint"},
      {"mode altered", [&](auto& l) { secure(l).security_mode = MessageSecurityMode::kSign; },
       "there is no Basic256Sha256/SignAndEncrypt endpoint"},
      {"transport altered", [&](auto& l) { secure(l).transport_profile_uri = kHttps; },
       "there is no Basic256Sha256/SignAndEncrypt endpoint"},
      {"nothing listed", [](auto& l) { l.clear(); },
       "there is no Basic256Sha256/SignAndEncrypt endpoint"},
      {"token policy id altered",
       [&](auto& l) { secure(l).user_identity_tokens[1].policy_id = "username_2"; },
       "Basic256Sha256/SignAndEncrypt: the user token policies differ (queried [anonymous "
       "\"anonymous_1\", user name \"username_1\" Basic256Sha256], in the session answer "
       "[anonymous \"anonymous_1\", user name \"username_2\" Basic256Sha256])"},
      {"token type altered",
       [&](auto& l) { secure(l).user_identity_tokens[0].token_type = UserTokenType::kCertificate; },
       "the user token policies differ"},
      {"token security policy altered",
       [&](auto& l) {
         secure(l).user_identity_tokens[1].security_policy_uri =
             std::string(kSecurityPolicyNoneUri);
       },
       "user name \"username_1\" None]"},
      {"token issuer altered",
       [&](auto& l) { secure(l).user_identity_tokens[1].issuer_endpoint_url = "https://idp"; },
       "the user token policies differ"},
      {"token policy added",
       [&](auto& l) {
         secure(l).user_identity_tokens.push_back(
             {"x", UserTokenType::kIssuedToken, "jwt", "", ""});
       },
       "the user token policies differ"},
      {"token policy removed", [&](auto& l) { secure(l).user_identity_tokens.pop_back(); },
       "the user token policies differ"},
      {"certificate altered", [&](auto& l) { secure(l).server_certificate = Der("other"); },
       "Basic256Sha256/SignAndEncrypt: the server certificate differs (queried SHA-1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EndpointDescription> listed = {none, chosen};
    c.change(listed);
    Status checked = CheckSessionEndpoints(chosen, nullptr, listed);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.message();
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(StatusCodeOf(checked.error()), kBadSecurityChecksFailed);
    EXPECT_TRUE(Contains(checked.message(), c.refusal)) << checked.message();
    EXPECT_TRUE(Contains(checked.message(),
                         "The PLC's endpoints in its CreateSession answer differ from its endpoint "
                         "query ("))
        << checked.message();
  }
}

// A query that hid the policy the session would take: the answer lists
// Basic256Sha256 beside the Aes128_Sha256_RsaOaep the query alone showed.
// Refused, unless the settings require Aes128_Sha256_RsaOaep.
TEST_F(SessionProofTest, PolicyTheQueryHidIsADowngrade) {
  const std::string plc = Der("plc");
  const EndpointDescription weaker =
      Endpoint(kSecurityPolicyAes128Sha256RsaOaepUri, MessageSecurityMode::kSignAndEncrypt, plc);
  const std::vector<EndpointDescription> listed = {
      Endpoint(kSecurityPolicyBasic256Sha256Uri, MessageSecurityMode::kSignAndEncrypt, plc),
      weaker};
  Status refused = CheckSessionEndpoints(weaker, nullptr, listed);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Contains(refused.message(),
                       "the session answer lists Basic256Sha256/SignAndEncrypt, which the endpoint "
                       "query did not show and which would have been chosen over "
                       "Aes128_Sha256_RsaOaep/SignAndEncrypt"))
      << refused.message();
  EXPECT_TRUE(
      CheckSessionEndpoints(weaker, FindSecurePolicy("Aes128_Sha256_RsaOaep"), listed).ok());
  // The same policy behind a transport we do not speak is no downgrade.
  std::vector<EndpointDescription> over_https = listed;
  over_https[0].transport_profile_uri = kHttps;
  EXPECT_TRUE(CheckSessionEndpoints(weaker, nullptr, over_https).ok());
}

// OPC 10000-4 §5.7.3.2: the client signs the server certificate's leaf and
// the server nonce, also when the server sends its certificate as a chain;
// under each policy, with that policy's signature scheme.
TEST_F(SessionProofTest, ClientSignatureCoversTheLeafOfAChain) {
  const KeyPair client = Pair("client");
  const std::string leaf = Der("plc");
  const std::string chain = leaf + Der("other");
  const std::string nonce(32, '\x5a');
  EXPECT_EQ(ClientSignatureInput(chain, nonce), leaf + nonce);
  EXPECT_EQ(ClientSignatureInput(leaf, nonce), leaf + nonce);
  EXPECT_EQ(ClientSignatureInput("", nonce), nonce);  // None: no certificate
  Result<EvpKey> public_key = PublicKeyOfCertificate(client.certificate);
  ASSERT_TRUE(public_key.ok());
  for (const SecurePolicySuite& suite : kSecurePolicies) {
    SCOPED_TRACE(suite.name);
    auto policy = NewSecurePolicy(suite, client.certificate, client.private_key, chain);
    ASSERT_TRUE(policy.ok()) << policy.error().message();
    EXPECT_EQ((*policy)->server_certificate(), leaf);
    Result<SignatureData> signature = (*policy)->SignSession(ClientSignatureInput(chain, nonce));
    ASSERT_TRUE(signature.ok()) << signature.error().message();
    EXPECT_EQ(signature->algorithm, suite.signature_uri);
    EXPECT_TRUE(
        RsaVerify(*public_key, leaf + nonce, signature->signature, suite.asymmetric_signature)
            .ok());
    EXPECT_FALSE(
        RsaVerify(*public_key, chain + nonce, signature->signature, suite.asymmetric_signature)
            .ok());
  }
}

// The ActivateSession request goes out as the generic encoding would write
// it, from one buffer; the request's token is wiped on the way.
TEST_F(SessionProofTest, ActivateSessionEncodesAsUsual) {
  TokenContext context;
  context.policies = {
      {"username_1", UserTokenType::kUserName, "", "", std::string(kSecurityPolicyNoneUri)}};
  context.channel_policy_uri = std::string(kSecurityPolicyBasic256Sha256Uri);
  ActivateSessionRequest request;
  request.request_header.authentication_token = NodeId::String(1, std::string(300, 't'));
  request.locale_ids = {"en-us"};
  Result<ExtensionObject> token = MakeIdentityToken(UserIdentity{"operator", "plain-pw"}, context);
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE(Contains(token->body, "plain-pw"));  // None: sent as is inside the channel
  request.user_identity_token = *token;
  const std::string expected = EncodeMessage(request);
  EXPECT_EQ(EncodeActivateSession(request), expected);
}

}  // namespace
}  // namespace fl::opcua
