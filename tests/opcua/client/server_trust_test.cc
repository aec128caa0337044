// The PLC certificate's facts against the openssl command, the certificate
// files (PEM, DER, broken), the pin file, and what ServerTrust trusts and
// refuses; and the user token's password encrypted for every security policy
// a user token policy may name, decrypted by the openssl command.
#include "opcua/client/server_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "intake/plc_options.h"
#include "opcua/client/identity_token.h"
#include "opcua/encoding/binary.h"
#include "opcua/encoding/status_code.h"
#include "opcua/secure/client_certificate.h"
#include "opcua/secure/run_command.h"
#include "opcua/secure/security_policy.h"
#include "testing/testing.h"

namespace fl::opcua {
namespace {

using ::fl::opcua::testing::RunCommand;
using ::fl::testing::Contains;
using ::fl::testing::ReadFile;
using ::fl::testing::TempDir;
using ::fl::testing::WriteFile;

// Certificates made by the openssl command: "a" and "b" (2048 bits, with an
// application URI), "small" (1024 bits), "short" (2047 bits: as many bytes
// as 2048).
class ServerTrustTest : public ::testing::Test {
 protected:
  // gtest calls this once before the first test of the suite, so the tests share the key pairs and
  // the directory. A file that one test writes into dir_ stays there for the tests after it.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Only the first element names std::pair. It fixes the element type of the list as a pair of
    // const char* and int, and the braced elements after it convert to that type.
    for (auto [name, bits] :
         {std::pair{"a", 2048}, {"b", 2048}, {"small", 1024}, {"short", 2047}}) {
      RunCommand("openssl req -x509 -newkey rsa:" + std::to_string(bits) +
                 " -nodes -sha256 -days 30 -subj /O=plc-" + name + "/CN=PLC -addext " +
                 "subjectAltName=URI:urn:plc:" + name + " -keyout " + Key(name) + " -out " +
                 Pem(name));
      // The DER file is made from the PEM file, not by a second request, so both hold the same
      // certificate and can be compared byte for byte.
      RunCommand("openssl x509 -in " + Pem(name) + " -outform DER -out " + Der(name));
    }
  }
  // The suite owns dir_ through a raw pointer: allocated in SetUpTestSuite, deleted here after the
  // last test.
  static void TearDownTestSuite() { delete dir_; }

  static std::string Pem(const std::string& name) { return *dir_ / (name + ".pem"); }
  static std::string Der(const std::string& name) { return *dir_ / (name + ".der"); }
  static std::string Key(const std::string& name) { return *dir_ / (name + ".key"); }
  // InspectServerCertificate takes the bytes of a certificate, not a path, so this reads the DER
  // form.
  static ServerCertificateInfo Info(const std::string& name) {
    Result<ServerCertificateInfo> info = InspectServerCertificate(ReadFile(Der(name)));
    EXPECT_TRUE(info.ok()) << info.error().message();
    return *info;
  }

  static TempDir* dir_;
};
TempDir* ServerTrustTest::dir_ = nullptr;

TEST_F(ServerTrustTest, FactsMatchTheOpensslCommand) {
  ServerCertificateInfo a = Info("a");
  for (auto [digest, ours] : {std::pair{"-sha1", a.sha1}, {"-sha256", a.sha256}}) {
    std::string fingerprint =
        RunCommand(std::string("openssl x509 -noout -fingerprint ") + digest + " -in " + Pem("a"));
    std::string hex = fingerprint.substr(fingerprint.find('=') + 1);
    hex.erase(hex.find_last_not_of("\n") + 1);
    for (char& c : hex) c = static_cast<char>(tolower(c));
    EXPECT_EQ(ours, hex) << digest;
  }
  EXPECT_EQ(a.subject, "O = plc-a, CN = PLC");
  EXPECT_EQ(a.application_uri, "urn:plc:a");
  EXPECT_EQ(a.key_type, "RSA");
  EXPECT_EQ(a.key_bits, 2048);
  EXPECT_TRUE(Contains(a.not_before, " UTC")) << a.not_before;
  EXPECT_EQ(DescribeServerCertificate(a),
            "SHA-1 " + a.sha1 + ", SHA-256 " + a.sha256 + ", subject O = plc-a, CN = PLC, valid " +
                a.not_before + " to " + a.not_after + ", application URI urn:plc:a");
  EXPECT_TRUE(CheckServerCertificateKey(a).ok());

  // One key-size rule, in bits, for the trust check and the channel policy.
  Result<KeyPair> ours = LoadKeyPair(Pem("a"), Key("a"));
  ASSERT_TRUE(ours.ok()) << ours.error().message();
  for (const char* name : {"small", "short"}) {
    const std::string bits = name == std::string("small") ? "1024 bits" : "2047 bits";
    Status key = CheckServerCertificateKey(Info(name));
    ASSERT_FALSE(key.ok()) << name;
    EXPECT_EQ(StatusCodeOf(key.error()), kBadCertificateInvalid);
    EXPECT_TRUE(Contains(key.message(), bits)) << key.message();
    auto policy = NewSecurePolicy(kSecurePolicies[0], ours->certificate, ours->private_key,
                                  ReadFile(Der(name)));
    ASSERT_TRUE(policy.ok()) << policy.error().message();
    Result<std::string> nonce = (*policy)->NewNonce();
    ASSERT_FALSE(nonce.ok()) << name;
    EXPECT_TRUE(Contains(nonce.error().message(), bits)) << nonce.error().message();
  }

  Result<ServerCertificateInfo> garbage = InspectServerCertificate("\x30\x82\xff\xff garbage");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(StatusCodeOf(garbage.error()), kBadCertificateInvalid);
}

TEST_F(ServerTrustTest, CertificateFilesInPemOrDer) {
  const std::string der = ReadFile(Der("a"));
  EXPECT_EQ(*ReadCertificateFile(Pem("a")), der);
  EXPECT_EQ(*ReadCertificateFile(Der("a")), der);
  EXPECT_EQ(*ReadCertificateFile(Pem("a")), *ReadCertificateFile(Der("a")));
  // A certificate in a non-canonical encoding (the outer length in one byte
  // more than needed) is read as its bytes are, in either form, so that it
  // compares equal with the same bytes from the PLC.
  ASSERT_EQ(der.substr(0, 2), "\x30\x82");
  // The byte 82 says that two length bytes follow, 83 that three do. The added zero byte keeps the
  // length the same: 30 82 03 21 would become 30 83 00 03 21. The zero is a string of its own
  // because a literal converted from const char* ends at its first zero byte.
  const std::string loose = "\x30\x83" + std::string(1, '\0') + der.substr(2);
  ASSERT_TRUE(InspectServerCertificate(loose).ok());
  WriteFile(*dir_ / "loose.der", loose);
  WriteFile(*dir_ / "loose.pem", CertificatePem(loose));
  EXPECT_EQ(*ReadCertificateFile(*dir_ / "loose.der"), loose);
  EXPECT_EQ(*ReadCertificateFile(*dir_ / "loose.pem"), loose);
  // The markers are in order but the body is no certificate, so the error speaks of PEM only. The
  // file "text" has no markers and gets the error that names both forms.
  WriteFile(*dir_ / "broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  WriteFile(*dir_ / "text", "not a certificate");
  // The errors are compared as substrings, since the system's reason may follow. The last path is
  // a directory, which must be reported as unreadable and not taken for an empty file.
  const struct {
    std::string path, error;
  } bad[] = {
      {*dir_ / "missing.pem", "cannot read " + (*dir_ / "missing.pem") + ": No such file"},
      {*dir_ / "broken.pem", "no PEM certificate in " + (*dir_ / "broken.pem")},
      {*dir_ / "text", "no certificate (PEM or DER) in " + (*dir_ / "text")},
      {dir_->path(), "cannot read " + dir_->path()},
  };
  for (const auto& c : bad) {
    Result<std::string> read = ReadCertificateFile(c.path);
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_TRUE(Contains(read.error().message(), c.error)) << read.error().message();
  }
}

TEST_F(ServerTrustTest, PinFileIsReplacedWholeAndNeverThroughALink) {
  TempDir dir;
  const std::string pin = dir / "trusted-plc.pem";
  ASSERT_TRUE(PinServerCertificate(pin, ReadFile(Der("a"))).ok());
  struct stat st {};
  ASSERT_EQ(stat(pin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(*ReadCertificateFile(pin), ReadFile(Der("a")));
  EXPECT_TRUE(Contains(RunCommand("openssl x509 -noout -subject -in " + pin), "plc-a"));

  // A link at the pin's place is replaced; its target stays as it was.
  WriteFile(dir / "target", "precious");
  ASSERT_EQ(unlink(pin.c_str()), 0);
  ASSERT_EQ(symlink((dir / "target").c_str(), pin.c_str()), 0);
  ASSERT_TRUE(PinServerCertificate(pin, ReadFile(Der("b"))).ok());
  EXPECT_EQ(ReadFile(dir / "target"), "precious");
  ASSERT_EQ(lstat(pin.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(*ReadCertificateFile(pin), ReadFile(Der("b")));

  // A missing directory is made; no temporary file is left behind, also
  // when the pin cannot be written (a file where its directory would be).
  ASSERT_TRUE(
      PinServerCertificate(dir / "state/feeding-logger/trusted-plc.pem", ReadFile(Der("a"))).ok());
  EXPECT_EQ(*ReadCertificateFile(dir / "state/feeding-logger/trusted-plc.pem"), ReadFile(Der("a")));
  Status blocked = PinServerCertificate(dir / "target/trusted-plc.pem", ReadFile(Der("a")));
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(Contains(blocked.message(), dir / "target/trusted-plc.pem")) << blocked.message();
  EXPECT_EQ(RunCommand("ls " + dir.path()), "state\ntarget\ntrusted-plc.pem\n");
  EXPECT_EQ(RunCommand("ls " + (dir / "state/feeding-logger")), "trusted-plc.pem\n");
}

TEST_F(ServerTrustTest, TrustOnFirstUseThenOnlyThePinnedCertificate) {
  TempDir dir;
  ServerTrustOptions options;
  options.log = intake::ServiceClientLog();
  options.pin_file = dir / "trusted-plc.pem";
  auto first = ServerTrust::Load(options);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE((*first)->trusts_nothing());
  EXPECT_TRUE((*first)->Check(Info("a")).ok());  // nothing trusted yet
  EXPECT_TRUE(*(*first)->PinOnFirstUse(Info("a")));
  EXPECT_FALSE((*first)->trusts_nothing());
  EXPECT_FALSE(*(*first)->PinOnFirstUse(Info("b")));  // only the first one
  EXPECT_FALSE((*first)->Check(Info("b")).ok());

  auto later = ServerTrust::Load(options);
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE((*later)->Check(Info("a")).ok());
  Status refused = (*later)->Check(Info("b"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(),
            "The PLC presents a certificate other than the trusted one (trusted SHA-1 " +
                Info("a").sha1 + ", SHA-256 " + Info("a").sha256 + ", kept in " + options.pin_file +
                "; presented SHA-1 " + Info("b").sha1 + ", SHA-256 " + Info("b").sha256 +
                "); no session was opened. If the PLC's certificate was renewed, accept it with "
                "`feeding-logger check --trust`");

  // A damaged pin is no reason to trust anyone: the start ends.
  WriteFile(options.pin_file, "damaged");
  auto damaged = ServerTrust::Load(options);
  ASSERT_FALSE(damaged.ok());
  EXPECT_TRUE(Contains(damaged.error().message(), options.pin_file));
}

// The pin an earlier version kept in the working directory is adopted once
// into the pin file (and left where it was); a pin file already there wins;
// an earlier pin that cannot be read ends the start; one that cannot be
// copied is trusted all the same.
TEST_F(ServerTrustTest, EarlierPinIsAdoptedNeverDropped) {
  TempDir dir;
  ServerTrustOptions options;
  options.log = intake::ServiceClientLog();
  options.pin_file = dir / "state/feeding-logger/trusted-plc.pem";
  options.earlier_pin_file = dir / "wd/trusted-plc.pem";
  ASSERT_TRUE(PinServerCertificate(options.earlier_pin_file, ReadFile(Der("a"))).ok());
  auto adopted = ServerTrust::Load(options);
  ASSERT_TRUE(adopted.ok()) << adopted.error().message();
  EXPECT_FALSE((*adopted)->trusts_nothing());
  EXPECT_TRUE((*adopted)->Check(Info("a")).ok());
  EXPECT_FALSE((*adopted)->Check(Info("b")).ok());
  EXPECT_EQ(*ReadCertificateFile(options.pin_file), ReadFile(Der("a")));
  EXPECT_EQ(*ReadCertificateFile(options.earlier_pin_file), ReadFile(Der("a")));

  // From now on the pin file counts, whatever the earlier one holds.
  ASSERT_TRUE(PinServerCertificate(options.earlier_pin_file, ReadFile(Der("b"))).ok());
  auto later = ServerTrust::Load(options);
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE((*later)->Check(Info("a")).ok());
  EXPECT_FALSE((*later)->Check(Info("b")).ok());

  ASSERT_EQ(unlink(options.pin_file.c_str()), 0);
  WriteFile(options.earlier_pin_file, "damaged");
  auto damaged = ServerTrust::Load(options);
  ASSERT_FALSE(damaged.ok());
  EXPECT_TRUE(Contains(damaged.error().message(), options.earlier_pin_file));

  ASSERT_TRUE(PinServerCertificate(options.earlier_pin_file, ReadFile(Der("b"))).ok());
  WriteFile(dir / "blocked", "a file where the directory would be");
  options.pin_file = dir / "blocked/trusted-plc.pem";
  auto unwritable = ServerTrust::Load(options);
  ASSERT_TRUE(unwritable.ok()) << unwritable.error().message();
  EXPECT_TRUE((*unwritable)->Check(Info("b")).ok());
  EXPECT_FALSE((*unwritable)->Check(Info("a")).ok());
}

TEST_F(ServerTrustTest, ConfiguredCertificateIsTheOnlyOneAndIsNeverPinned) {
  TempDir dir;
  ServerTrustOptions options;
  options.log = intake::ServiceClientLog();
  options.configured_file = Pem("a");
  options.pin_file = dir / "trusted-plc.pem";
  auto trust = ServerTrust::Load(options);
  ASSERT_TRUE(trust.ok()) << trust.error().message();
  EXPECT_TRUE((*trust)->Check(Info("a")).ok());
  EXPECT_FALSE(*(*trust)->PinOnFirstUse(Info("a")));
  EXPECT_FALSE(::fl::testing::ReadFile(options.pin_file).size() > 0);
  Status refused = (*trust)->Check(Info("b"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "The PLC's certificate (" + ThumbprintsText(Info("b")) +
                                   ") is not the one configured in opcua_server_certificate (" +
                                   Pem("a") + ", " + ThumbprintsText(Info("a")) +
                                   "); no session was opened");

  for (const std::string& file : {*dir_ / "missing.pem", *dir_ / "text"}) {
    WriteFile(*dir_ / "text", "not a certificate");
    options.configured_file = file;
    auto bad = ServerTrust::Load(options);
    ASSERT_FALSE(bad.ok()) << file;
    EXPECT_TRUE(Contains(bad.error().message(), "Setting opcua_server_certificate: ")) << file;
    EXPECT_TRUE(Contains(bad.error().message(), file));
  }
}

// The password of a user-name token under each policy a user token policy
// may name, opened by the openssl command with the server's key.
TEST_F(ServerTrustTest, PasswordIsEncryptedForEveryUserTokenPolicy) {
  const std::string nonce(32, 'n');
  const std::string password = "Pl4nt-s3cret!";
  const std::string prefix = "http://opcfoundation.org/UA/SecurityPolicy#";
  // Basic256Sha256 and Aes128_Sha256_RsaOaep use OAEP with SHA-1 in spite of the Sha256 in their
  // names. Only Aes256_Sha256_RsaPss uses SHA-256, for the OAEP digest and for MGF1, and it has an
  // algorithm URI of its own.
  const struct {
    std::string policy, algorithm, openssl_padding;
  } cases[] = {
      {"Basic128Rsa15", "http://www.w3.org/2001/04/xmlenc#rsa-1_5",
       "-pkeyopt rsa_padding_mode:pkcs1"},
      {"Basic256", "http://www.w3.org/2001/04/xmlenc#rsa-oaep",
       "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1"},
      {"Basic256Sha256", "http://www.w3.org/2001/04/xmlenc#rsa-oaep",
       "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1"},
      {"Aes128_Sha256_RsaOaep", "http://www.w3.org/2001/04/xmlenc#rsa-oaep",
       "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1"},
      {"Aes256_Sha256_RsaPss", "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256",
       "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"},
  };
  BinaryWriter length;
  // The length counts the password and the nonce but not its own four bytes: 13 + 32 = 45, written
  // as 2d 00 00 00.
  length.WriteUInt32(static_cast<uint32_t>(password.size() + nonce.size()));
  const std::string expected = length.data() + password + nonce;
  for (const auto& c : cases) {
    TokenContext context;
    context.policies = {{"user-1", UserTokenType::kUserName, "", "", prefix + c.policy}};
    // The channel policy stays the same for all cases, so the differing algorithms show that the
    // policy named in the user token policy decides.
    context.channel_policy_uri = std::string(kSecurityPolicyBasic256Sha256Uri);
    context.server_certificate = ReadFile(Der("a"));
    context.server_nonce = nonce;
    Result<ExtensionObject> token = MakeIdentityToken(UserIdentity{"operator", password}, context);
    ASSERT_TRUE(token.ok()) << c.policy << ": " << token.error().message();
    Result<UserNameIdentityToken> decoded = DecodeExtensionObject<UserNameIdentityToken>(*token);
    ASSERT_TRUE(decoded.ok()) << c.policy;
    EXPECT_EQ(decoded->policy_id, "user-1");
    EXPECT_EQ(decoded->encryption_algorithm, c.algorithm) << c.policy;
    // The plaintext of 49 bytes fits into one RSA block, and a block is as long as the key: 2048
    // bits are 256 bytes.
    EXPECT_EQ(decoded->password.size(), 256u) << c.policy;
    WriteFile(*dir_ / "secret", decoded->password);
    // The padding is random, so the ciphertext differs from run to run and cannot be compared with
    // a fixture. Decrypting it with the server's key checks padding, length prefix and nonce at
    // once.
    EXPECT_EQ(RunCommand("openssl pkeyutl -decrypt -inkey " + Key("a") + " " + c.openssl_padding +
                         " -in " + (*dir_ / "secret")),
              expected)
        << c.policy;
  }

  TokenContext unknown;
  unknown.policies = {{"user-1", UserTokenType::kUserName, "", "", prefix + "Basic512"}};
  unknown.server_certificate = ReadFile(Der("a"));
  unknown.server_nonce = nonce;
  Result<ExtensionObject> refused = MakeIdentityToken(UserIdentity{"operator", password}, unknown);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "user token security policy \"" + prefix + "Basic512\" is not supported");
  // The error may end up in a log, so it must not carry the password.
  EXPECT_FALSE(Contains(refused.error().message(), password));
}

// An empty user name is still a user-name token with the first user-name
// policy id; no identity at all is the anonymous token.
TEST_F(ServerTrustTest, EmptyUserNameIsAUserNameToken) {
  TokenContext context;
  // The anonymous policy comes first, so a choice by position instead of by token type would give
  // "anon" for the named user below.
  context.policies = {
      {"anon", UserTokenType::kAnonymous, "", "", ""},
      {"user-1", UserTokenType::kUserName, "", "", std::string(kSecurityPolicyNoneUri)}};
  context.channel_policy_uri = std::string(kSecurityPolicyBasic256Sha256Uri);
  // Whether an identity is given decides the kind of token, not whether its name is empty; nullopt
  // below is the other case.
  Result<ExtensionObject> named = MakeIdentityToken(UserIdentity{"", ""}, context);
  ASSERT_TRUE(named.ok()) << named.error().message();
  Result<UserNameIdentityToken> token = DecodeExtensionObject<UserNameIdentityToken>(*named);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->policy_id, "user-1");
  EXPECT_EQ(token->user_name, "");
  Result<ExtensionObject> anonymous = MakeIdentityToken(std::nullopt, context);
  ASSERT_TRUE(anonymous.ok());
  EXPECT_EQ(DecodeExtensionObject<AnonymousIdentityToken>(*anonymous)->policy_id, "anon");
}

}  // namespace
}  // namespace fl::opcua
