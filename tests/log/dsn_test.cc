#include "log/dsn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/version.h"

namespace fl::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(DsnTest, ParsesUsableDsns) {
  const struct {
    const char* dsn;
    const char* envelope_url;
  } cases[] = {
      {"https://0123abcd@o1.ingest.example.com/42",
       "https://o1.ingest.example.com/api/42/envelope/"},
      {"http://0123abcd:oldsecret@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/"},
      {"HTTPS://0123abcd@errors.example.com:8443/base/path/5",
       "https://errors.example.com:8443/base/path/api/5/envelope/"},
      {"https://0123abcd@[::1]:9000/3", "https://[::1]:9000/api/3/envelope/"},
  };
  for (const auto& c : cases) {
    Result<Dsn> dsn = ParseDsn(c.dsn);
    ASSERT_TRUE(dsn.ok()) << c.dsn << ": " << dsn.error().message();
    EXPECT_EQ(dsn->EnvelopeUrl(), c.envelope_url);
    EXPECT_EQ(dsn->AuthHeader(),
              std::string("Sentry sentry_version=7, sentry_client=feeding-logger/") + kVersion +
                  ", sentry_key=0123abcd");
  }
}

TEST(DsnTest, RejectsUnusableDsnsWithoutRepeatingTheKey) {
  const struct {
    const char* dsn;
    const char* error;
  } cases[] = {
      {"", "invalid DSN: missing scheme"},
      {"errors.example.com/42", "invalid DSN: missing scheme"},
      {"ftp://s3cr3tkey@errors.example.com/42", "invalid DSN: scheme must be http or https"},
      {"https://errors.example.com/42", "invalid DSN: missing public key"},
      {"https://:s3cr3tkey@errors.example.com/42", "invalid DSN: missing public key"},
      {"https://s3cr3t\r\nX-Injected: 1@errors.example.com/42",
       "invalid DSN: malformed public key"},
      {"https://s3cr3tkey@/42", "invalid DSN: missing host"},
      {"https://s3cr3tkey@errors example.com/42", "invalid DSN: malformed host"},
      {"https://s3cr3tkey@[::1/42", "invalid DSN: malformed host"},
      {"https://s3cr3tkey@errors.example.com:/42", "invalid DSN: malformed port"},
      {"https://s3cr3tkey@errors.example.com:0/42", "invalid DSN: malformed port"},
      {"https://s3cr3tkey@errors.example.com:65536/42", "invalid DSN: malformed port"},
      {"https://s3cr3tkey@errors.example.com:80a/42", "invalid DSN: malformed port"},
      {"https://s3cr3tkey@errors.example.com", "invalid DSN: missing project id"},
      {"https://s3cr3tkey@errors.example.com/", "invalid DSN: missing project id"},
      {"https://s3cr3tkey@errors.example.com/project", "invalid DSN: project id must be a number"},
      {"https://s3cr3tkey@errors.example.com/42?x=1", "invalid DSN: unexpected query or fragment"},
      {"https://s3cr3tkey@errors.example.com/../42", "invalid DSN: malformed path"},
      {"https://s3cr3tkey@errors.example.com/a b/42", "invalid DSN: malformed path"},
  };
  for (const auto& c : cases) {
    Result<Dsn> dsn = ParseDsn(c.dsn);
    ASSERT_FALSE(dsn.ok()) << c.dsn;
    EXPECT_EQ(dsn.error().message(), c.error) << c.dsn;
    EXPECT_THAT(dsn.error().message(), Not(HasSubstr("s3cr3t")));
  }
}

}  // namespace
}  // namespace fl::log
