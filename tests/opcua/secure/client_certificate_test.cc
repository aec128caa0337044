// The client certificate generator: subject alternative names from the host
// list, the failures it reports, and the files it leaves.
#include "opcua/secure/client_certificate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "opcua/secure/run_command.h"
#include "testing/testing.h"

namespace fl::opcua {
namespace {

using ::fl::opcua::testing::RunCommand;

using ::fl::testing::TempDir;

TEST(ClientCertificateTest, AltNamesFollowTheHostList) {
  const struct {
    std::string host;
    std::string names;  // as `openssl x509 -ext subjectAltName` prints them
  } cases[] = {
      {"urn:tarvo:feeding-logger", "DNS:urn:tarvo:feeding-logger, URI:urn:tarvo:feeding-logger"},
      {"10.0.0.5,gateway", "DNS:gateway, IP Address:10.0.0.5, URI:10.0.0.5, URI:gateway"},
      // "::1" has an empty scheme, which the URL parser refuses.
      {"::1,a b", "DNS:a b, IP Address:0:0:0:0:0:0:0:1, URI:a b"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> info;
    CertificateRequest r{c.host, 0, dir / "c.pem", dir / "k.pem"};
    Status s = GenerateClientCertificate(r, [&](std::string line) { info.push_back(line); });
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(info, (std::vector<std::string>{"wrote " + (dir / "c.pem") + "\n",
                                              "wrote " + (dir / "k.pem") + "\n"}));
    std::string text = RunCommand("openssl x509 -noout -ext subjectAltName -in " + (dir / "c.pem"));
    EXPECT_NE(text.find(c.names), std::string::npos) << c.host << "\n" << text;
  }
}

TEST(ClientCertificateTest, FailuresAndKeyFileMode) {
  TempDir dir;
  auto quiet = [](std::string) {};
  Status empty = GenerateClientCertificate({"", 0, dir / "c.pem", dir / "k.pem"}, quiet);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.message(), "Missing required host parameter");

  Status no_dir = GenerateClientCertificate({"h", 0, dir / "none/c.pem", dir / "k.pem"}, quiet);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.message(),
            "failed to open " + (dir / "none/c.pem") + " for writing: No such file or directory");

  // A key file that cannot be opened is reported as info; the certificate
  // is written and the call succeeds.
  std::vector<std::string> info;
  Status no_key = GenerateClientCertificate({"h", 0, dir / "c.pem", dir / "none/k.pem"},
                                            [&](std::string line) { info.push_back(line); });
  EXPECT_TRUE(no_key.ok());
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[1],
            "failed to open " + (dir / "none/k.pem") + " for writing: No such file or directory");

  // An existing world-readable key file ends up 0600; the pair loads.
  ::fl::testing::WriteFile(dir / "k.pem", "old");
  ASSERT_EQ(chmod((dir / "k.pem").c_str(), 0644), 0);
  ASSERT_TRUE(GenerateClientCertificate({"h", 0, dir / "c.pem", dir / "k.pem"}, quiet).ok());
  struct stat st {};
  ASSERT_EQ(stat((dir / "k.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<KeyPair> pair = LoadKeyPair(dir / "c.pem", dir / "k.pem");
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  EXPECT_TRUE(IsRsaKey(pair->private_key));

  // A key that belongs to another certificate does not load.
  ASSERT_TRUE(GenerateClientCertificate({"h", 0, dir / "c2.pem", dir / "k2.pem"}, quiet).ok());
  EXPECT_FALSE(LoadKeyPair(dir / "c.pem", dir / "k2.pem").ok());
}

// A directory that takes no new file (read-only; for root, immutable) with a
// writable key file: the key is rewritten in place and made 0600; a link in
// the key file's place is not followed.
TEST(ClientCertificateTest, KeyRewrittenInPlaceWhereNoNewFileCanBeMade) {
  TempDir dir;
  const std::string sub = dir / "wd";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ::fl::testing::WriteFile(sub + "/c.pem", "old certificate");
  ::fl::testing::WriteFile(sub + "/k.pem", "old key");
  ASSERT_EQ(chmod((sub + "/k.pem").c_str(), 0644), 0);
  ::fl::testing::WriteFile(dir / "elsewhere", "not a key");
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (sub + "/link.pem").c_str()), 0);
  const bool root = geteuid() == 0;
  std::string lock = root ? "chattr +i " + sub : "chmod 0555 " + sub;
  std::string unlock = root ? "chattr -i " + sub : "chmod 0755 " + sub;
  if (std::system((lock + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot make a directory that takes no new file here";
  }
  auto quiet = [](std::string) {};
  Status in_place = GenerateClientCertificate({"h", 0, sub + "/c.pem", sub + "/k.pem"}, quiet);
  Result<KeyPair> pair = LoadKeyPair(sub + "/c.pem", sub + "/k.pem");
  Status through_link =
      GenerateClientCertificate({"h", 0, sub + "/c.pem", sub + "/link.pem"}, quiet);
  ASSERT_EQ(std::system(unlock.c_str()), 0);
  ASSERT_TRUE(in_place.ok()) << in_place.message();
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  struct stat st {};
  ASSERT_EQ(stat((sub + "/k.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(through_link.ok());
  EXPECT_EQ(::fl::testing::ReadFile(dir / "elsewhere"), "not a key");
}

}  // namespace
}  // namespace fl::opcua
