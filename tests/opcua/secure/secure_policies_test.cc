// The primitives of the secure policies against an independent
// implementation (the openssl command), and the chunk protection of each
// policy: what one side seals the other unseals, and every tampered chunk is
// refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/strings.h"
#include "opcua/encoding/hex.h"
#include "opcua/encoding/status_code.h"
#include "opcua/secure/client_certificate.h"
#include "opcua/secure/crypto.h"
#include "opcua/secure/run_command.h"
#include "opcua/secure/secure_chunk.h"
#include "opcua/secure/security_policy.h"
#include "testing/testing.h"

namespace fl::opcua {
namespace {

using ::fl::opcua::testing::RunCommand;

using ::fl::opcua::testing::FromHex;
using ::fl::opcua::testing::ToHex;
using ::fl::testing::ReadFile;
using ::fl::testing::TempDir;
using ::fl::testing::WriteFile;

std::string StripHex(std::string text) {
  std::string hex;
  for (char c : text) {
    if (isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(tolower(c)));
  }
  return hex;
}

// Two certificate pairs made by our generator: the client's and a server's
// (2048 and 4096 bits).
class SecurePoliciesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (auto [name, bits] : {std::pair{"client", 2048}, {"server", 2048}, {"server4096", 4096}}) {
      CertificateRequest r{"urn:test", bits, Path(name, "cert"), Path(name, "key")};
      ASSERT_TRUE(GenerateClientCertificate(r, [](std::string) {}).ok());
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string Path(const std::string& name, const std::string& kind) {
    return *dir_ / (name + "-" + kind + ".pem");
  }
  static KeyPair Pair(const std::string& name) {
    Result<KeyPair> p = LoadKeyPair(Path(name, "cert"), Path(name, "key"));
    EXPECT_TRUE(p.ok()) << p.error().message();
    return *p;
  }
  // The client's policy towards `server`, and the same channel seen from
  // the server (its roles swapped), so that one unseals what the other seals.
  static std::shared_ptr<SecurityPolicy> Policy(const SecurePolicySuite& suite,
                                                const std::string& self, const std::string& peer) {
    KeyPair mine = Pair(self);
    Result<std::shared_ptr<SecurityPolicy>> p =
        NewSecurePolicy(suite, mine.certificate, mine.private_key, Pair(peer).certificate);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return *p;
  }

  static TempDir* dir_;
};
TempDir* SecurePoliciesTest::dir_ = nullptr;

TEST_F(SecurePoliciesTest, PSha256MatchesOpensslKdf) {
  const struct {
    std::string secret, seed;
    size_t length;
  } cases[] = {
      {std::string(32, 'a'), std::string(32, 'b'), 80},
      {FromHex("00ff10"), FromHex("0102"), 33},
      {std::string(32, '\x01'), std::string(32, '\x02'), 64},
  };
  for (const auto& c : cases) {
    std::string theirs =
        StripHex(RunCommand("openssl kdf -keylen " + std::to_string(c.length) +
                            " -kdfopt digest:SHA256 -kdfopt hexsecret:" + ToHex(c.secret) +
                            " -kdfopt hexseed:" + ToHex(c.seed) + " TLS1-PRF"));
    ASSERT_EQ(theirs.size(), c.length * 2) << "openssl kdf gave no answer";
    EXPECT_EQ(ToHex(PSha256(c.secret, c.seed, c.length)), theirs);
  }
}

TEST_F(SecurePoliciesTest, RsaSignaturesInteroperateWithOpensslCommand) {
  KeyPair client = Pair("client");
  const std::string data = "proof of possession: certificate || nonce";
  WriteFile(*dir_ / "data", data);
  RunCommand("openssl x509 -in " + Path("client", "cert") + " -pubkey -noout > " +
             (*dir_ / "pub.pem"));
  Result<EvpKey> pub = PublicKeyOfCertificate(client.certificate);
  ASSERT_TRUE(pub.ok());
  const struct {
    RsaSignature scheme;
    std::string openssl_options;
  } cases[] = {
      {RsaSignature::kPkcs1V15Sha256, ""},
      {RsaSignature::kPssSha256,
       " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.openssl_options);
    // Ours verified by openssl (PSS with a salt of the digest's length)...
    Result<std::string> ours = RsaSign(client.private_key, data, c.scheme);
    ASSERT_TRUE(ours.ok());
    WriteFile(*dir_ / "sig", *ours);
    EXPECT_NE(
        RunCommand("openssl dgst -sha256" + c.openssl_options + " -verify " + (*dir_ / "pub.pem") +
                   " -signature " + (*dir_ / "sig") + " " + (*dir_ / "data"))
            .find("Verified OK"),
        std::string::npos);
    // ... and openssl's by us; a changed message or the other scheme fails.
    RunCommand("openssl dgst -sha256" + c.openssl_options + " -sign " + Path("client", "key") +
               " -out " + (*dir_ / "sig2") + " " + (*dir_ / "data"));
    const std::string theirs = ReadFile(*dir_ / "sig2");
    EXPECT_TRUE(RsaVerify(*pub, data, theirs, c.scheme).ok());
    Status changed = RsaVerify(*pub, data + "x", theirs, c.scheme);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(StatusCodeOf(changed.error()), kBadSecurityChecksFailed);
    const RsaSignature other = c.scheme == RsaSignature::kPssSha256 ? RsaSignature::kPkcs1V15Sha256
                                                                    : RsaSignature::kPssSha256;
    EXPECT_FALSE(RsaVerify(*pub, data, theirs, other).ok());
  }
}

TEST_F(SecurePoliciesTest, RsaEncryptionInteroperatesWithOpensslCommand) {
  KeyPair client = Pair("client");
  const std::string data = "length || password || server nonce";
  WriteFile(*dir_ / "data", data);
  RunCommand("openssl x509 -in " + Path("client", "cert") + " -pubkey -noout > " +
             (*dir_ / "pub.pem"));
  Result<EvpKey> pub = PublicKeyOfCertificate(client.certificate);
  ASSERT_TRUE(pub.ok());
  const struct {
    RsaPadding padding;
    std::string openssl_options;
    size_t block;  // plaintext bytes per 2048-bit block
  } cases[] = {
      {RsaPadding::kOaepSha1, " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1", 214},
      {RsaPadding::kOaepSha256,
       " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256",
       190},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.openssl_options);
    // Ours decrypted by openssl, openssl's by us.
    Result<std::string> sealed = RsaEncrypt(*pub, data, c.padding);
    ASSERT_TRUE(sealed.ok());
    ASSERT_EQ(sealed->size(), 256u);
    WriteFile(*dir_ / "rsa", *sealed);
    EXPECT_EQ(RunCommand("openssl pkeyutl -decrypt -inkey " + Path("client", "key") +
                         c.openssl_options + " -in " + (*dir_ / "rsa")),
              data);
    RunCommand("openssl pkeyutl -encrypt -pubin -inkey " + (*dir_ / "pub.pem") + c.openssl_options +
               " -in " + (*dir_ / "data") + " -out " + (*dir_ / "rsa2"));
    Result<std::string> opened =
        RsaDecrypt(client.private_key, ReadFile(*dir_ / "rsa2"), c.padding);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, data);

    // Several blocks (key bytes minus the padding's overhead of plaintext
    // each) come back whole; a cut block is refused.
    EXPECT_EQ(RsaPaddingOverhead(c.padding), 256 - c.block);
    std::string long_text(3 * c.block + 5, 'p');
    Result<std::string> blocks = RsaEncrypt(*pub, long_text, c.padding);
    ASSERT_TRUE(blocks.ok());
    EXPECT_EQ(blocks->size(), 4u * 256);
    EXPECT_EQ(*RsaDecrypt(client.private_key, *blocks, c.padding), long_text);
    Result<std::string> cut = RsaDecrypt(client.private_key, blocks->substr(1), c.padding);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(StatusCodeOf(cut.error()), kBadSecurityChecksFailed);
  }
}

TEST_F(SecurePoliciesTest, AesCbcMatchesOpensslCommand) {
  const std::string iv(16, 'i'), plain(48, 'd');
  WriteFile(*dir_ / "plain", plain);
  for (const auto& [key, cipher] : {std::pair{std::string(32, 'k'), "aes-256-cbc"},
                                    std::pair{std::string(16, 'k'), "aes-128-cbc"}}) {
    Result<std::string> aes = AesCbcEncrypt(key, iv, plain);
    ASSERT_TRUE(aes.ok());
    EXPECT_EQ(ToHex(*aes), StripHex(RunCommand(std::string("openssl enc -") + cipher +
                                               " -nopad -K " + ToHex(key) + " -iv " + ToHex(iv) +
                                               " -in " + (*dir_ / "plain") + " | od -An -tx1 -v")))
        << cipher;
    EXPECT_EQ(*AesCbcDecrypt(key, iv, *aes), plain);
  }
  EXPECT_FALSE(AesCbcEncrypt(std::string(24, 'k'), iv, plain).ok());
}

ChunkHeaders Headers(MessageType type, const SecurityPolicy& policy) {
  ChunkHeaders h;
  h.frame.type = type;
  h.channel_id = 5;
  h.token_id = 1;
  if (type == MessageType::kOpen) {
    h.asymmetric = {std::string(policy.uri()), policy.sender_certificate(),
                    policy.receiver_thumbprint()};
  }
  return h;
}

// Seals with `from`, unseals with `to`; the body that comes out, or the
// error.
Result<std::string> RoundTrip(const ChunkHeaders& h, std::string_view body,
                              const ChunkProtection& from, const ChunkProtection& to,
                              const std::function<void(std::string*, size_t)>& tamper = {}) {
  FL_ASSIGN_OR_RETURN(std::string chunk, EncodeChunk(h, {7, 9}, body, from));
  size_t header_size = 0;
  FL_ASSIGN_OR_RETURN(ChunkHeaders back, DecodeChunkHeaders(chunk, &header_size));
  if (tamper) tamper(&chunk, header_size);
  FL_RETURN_IF_ERROR(to.Unseal(&chunk, header_size));
  std::string_view out;
  FL_ASSIGN_OR_RETURN(SequenceHeader seq, DecodeSequenceHeader(chunk, header_size, &out));
  EXPECT_EQ(seq.sequence_number, 7u);
  EXPECT_EQ(seq.request_id, 9u);
  return std::string(out);
}

// A server certificate the policy cannot use makes a policy that refuses
// every channel with the reason, so that each connection attempt fails.
TEST_F(SecurePoliciesTest, UnusableServerCertificateRefusesEveryChannel) {
  CertificateRequest small{"urn:small", 1024, *dir_ / "small-cert.pem", *dir_ / "small-key.pem"};
  ASSERT_TRUE(GenerateClientCertificate(small, [](std::string) {}).ok());
  KeyPair client = Pair("client");
  const struct {
    std::string certificate, reason;
  } cases[] = {
      {"\x30\x82\x01\x00 not a certificate", "the server certificate: malformed certificate"},
      {LoadKeyPair(small.cert_file, small.key_file)->certificate,
       "the server's RSA key has 1024 bits; Aes128_Sha256_RsaOaep takes 2048 to 4096"},
  };
  for (const auto& c : cases) {
    Result<std::shared_ptr<SecurityPolicy>> policy =
        NewSecurePolicy(*FindSecurePolicy("Aes128_Sha256_RsaOaep"), client.certificate,
                        client.private_key, c.certificate);
    ASSERT_TRUE(policy.ok()) << policy.error().message();
    Result<std::string> nonce = (*policy)->NewNonce();
    ASSERT_FALSE(nonce.ok());
    EXPECT_EQ(StatusCodeOf(nonce.error()), kBadCertificateInvalid);
    EXPECT_NE(nonce.error().message().find(c.reason), std::string::npos) << nonce.error().message();
  }
}

TEST_F(SecurePoliciesTest, OpenChunksRoundTripAndCheckTheServerHeader) {
  for (const auto& [suite, server] :
       std::vector<std::pair<SecurePolicySuite, std::string>>{{kSecurePolicies[0], "server"},
                                                              {kSecurePolicies[0], "server4096"},
                                                              {kSecurePolicies[1], "server"},
                                                              {kSecurePolicies[1], "server4096"},
                                                              {kSecurePolicies[2], "server"}}) {
    SCOPED_TRACE(StrCat(suite.name, " ", server));
    auto client = Policy(suite, "client", server);
    auto peer = Policy(suite, server, "client");
    ChunkHeaders h = Headers(MessageType::kOpen, *client);
    // Bodies around the padding boundaries of both key sizes and paddings.
    for (size_t size : {0, 1, 100, 160, 189, 190, 191, 200, 213, 214, 215, 445, 446, 470, 1000}) {
      std::string body(size, static_cast<char>('a' + size % 26));
      Result<std::string> back =
          RoundTrip(h, body, client->asymmetric_send(), peer->asymmetric_receive());
      ASSERT_TRUE(back.ok()) << size << ": " << back.error().message();
      EXPECT_EQ(*back, body);
      back = RoundTrip(Headers(MessageType::kOpen, *peer), body, peer->asymmetric_send(),
                       client->asymmetric_receive());
      ASSERT_TRUE(back.ok()) << size << ": " << back.error().message();
      EXPECT_EQ(*back, body);
    }
    // A flipped bit anywhere in the encrypted part, or a MessageSize that
    // differs from the signed one, is refused.
    for (auto tamper : std::vector<std::function<void(std::string*, size_t)>>{
             [](std::string*c, size_t hs) { (*c)[hs + 3] ^= 1; },
             [](std::string*c, size_t) { c->back() ^= 1; },
             [](std::string*c, size_t) { (*c)[12 + 4 + 10] ^= 1; },  // inside the policy URI
             [](std::string*c, size_t) { c->pop_back(); },
         }) {
      Result<std::string> back =
          RoundTrip(h, "body", client->asymmetric_send(), peer->asymmetric_receive(), tamper);
      ASSERT_FALSE(back.ok());
      EXPECT_EQ(StatusCodeOf(back.error()), kBadSecurityChecksFailed) << back.error().message();
    }
    // The server's security header: its policy, certificate and the
    // thumbprint of ours.
    EXPECT_TRUE(client
                    ->CheckServerHeader(peer->uri(), peer->sender_certificate(),
                                        peer->receiver_thumbprint())
                    .ok());
    EXPECT_FALSE(client
                     ->CheckServerHeader(kSecurityPolicyNoneUri, peer->sender_certificate(),
                                         peer->receiver_thumbprint())
                     .ok());
    EXPECT_FALSE(client
                     ->CheckServerHeader(peer->uri(), client->sender_certificate(),
                                         peer->receiver_thumbprint())
                     .ok());
    EXPECT_FALSE(
        client->CheckServerHeader(peer->uri(), peer->sender_certificate(), std::string(20, 'x'))
            .ok());
  }
  // Each policy speaks only its own signatures: a server of another policy
  // is refused at its first chunk.
  auto b256 = Policy(kSecurePolicies[0], "server", "client");
  auto pss = Policy(kSecurePolicies[1], "client", "server");
  EXPECT_FALSE(RoundTrip(Headers(MessageType::kOpen, *b256), "body", b256->asymmetric_send(),
                         pss->asymmetric_receive())
                   .ok());
}

TEST_F(SecurePoliciesTest, MessageChunksRoundTripUnderDerivedKeys) {
  for (const SecurePolicySuite& suite : kSecurePolicies) {
    SCOPED_TRACE(suite.name);
    auto client = Policy(suite, "client", "server");
    auto peer = Policy(suite, "server", "client");
    const std::string client_nonce(32, 'c'), server_nonce(32, 's');
    Result<SymmetricKeys> ours = client->DeriveKeys(client_nonce, server_nonce);
    Result<SymmetricKeys> theirs = peer->DeriveKeys(server_nonce, client_nonce);  // roles swapped
    ASSERT_TRUE(ours.ok() && theirs.ok());
    ChunkHeaders h = Headers(MessageType::kMessage, *client);
    for (size_t size : {0, 1, 7, 15, 16, 23, 24, 1000}) {
      std::string body(size, 'm');
      EXPECT_EQ(*RoundTrip(h, body, *ours->send, *theirs->receive), body) << size;
      EXPECT_EQ(*RoundTrip(h, body, *theirs->send, *ours->receive), body) << size;
    }
    // Each direction has its own keys.
    EXPECT_FALSE(RoundTrip(h, "x", *ours->send, *ours->receive).ok());

    // Nonces must be 32 bytes.
    Result<SymmetricKeys> short_nonce = client->DeriveKeys(client_nonce, std::string(31, 's'));
    ASSERT_FALSE(short_nonce.ok());
    EXPECT_EQ(StatusCodeOf(short_nonce.error()), kBadNonceInvalid);
  }
}

// Chunks made by hand with the derived keys as OPC 10000-6 lays them out
// (signing key, encrypting key, IV): well formed ones open under each
// policy; those whose signature is right but whose padding is not do not.
TEST_F(SecurePoliciesTest, TamperedMessageChunksAreRefused) {
  for (const SecurePolicySuite& suite : kSecurePolicies) {
    SCOPED_TRACE(suite.name);
    auto client = Policy(suite, "client", "server");
    const std::string client_nonce(32, 'c'), server_nonce(32, 's');
    SymmetricKeys keys = *client->DeriveKeys(client_nonce, server_nonce);
    // What the server sends us is protected with the server's keys.
    const size_t enc_size = suite.encrypting_key_size;
    const std::string server_keys = PSha256(client_nonce, server_nonce, 32 + enc_size + 16);
    const std::string sign_key = server_keys.substr(0, 32),
                      enc_key = server_keys.substr(32, enc_size),
                      iv = server_keys.substr(32 + enc_size, 16);
    const std::string headers = FromHex(
        "4d534746"
        "00000000"
        "05000000"
        "01000000");
    // plaintext after the headers, before the signature; MessageSize is set
    // from the result.
    auto seal = [&](std::string plain, bool good_signature = true) {
      std::string chunk = headers + plain;
      size_t total = chunk.size() + 32;
      for (int i = 0; i < 4; ++i) chunk[4 + i] = static_cast<char>((total >> (8 * i)) & 0xff);
      std::string mac = HmacSha256(sign_key, chunk);
      if (!good_signature) mac[0] ^= 1;
      return chunk.substr(0, 16) + *AesCbcEncrypt(enc_key, iv, chunk.substr(16) + mac);
    };
    const std::string seq = FromHex("0100000002000000");
    const struct {
      const char* name;
      std::string chunk;
      bool ok;
    } cases[] = {
        {"well formed", seal(seq + "abcde" + std::string(3, '\x02')), true},
        {"bad signature", seal(seq + "abcde" + std::string(3, '\x02'), false), false},
        {"padding bytes differ", seal(seq + "abcde" + std::string("\x02\x01\x02", 3)), false},
        {"padding longer than the chunk", seal(seq + "abcdefg" + std::string(1, '\x40')), false},
        {"ciphertext not whole blocks", seal(seq + "abcde" + std::string(3, '\x02')).substr(0, 63),
         false},
    };
    for (const auto& c : cases) {
      std::string chunk = c.chunk;
      Status s = keys.receive->Unseal(&chunk, headers.size());
      EXPECT_EQ(s.ok(), c.ok) << c.name << ": " << s.message();
      if (s.ok()) {
        EXPECT_EQ(chunk.substr(8), (headers + seq + "abcde").substr(8)) << c.name;
      } else {
        EXPECT_EQ(StatusCodeOf(s.error()), kBadSecurityChecksFailed) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace fl::opcua
