/*
 * Runs tables of good and bad authorities through ParseHostPort and compares the parts or the
 * exact error text. A port of 0 in the result means that none was given, which works because an
 * explicit "plc:0" is refused.
 */
#include "common/host_port.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

// Brackets are stripped from an IPv6 host, but the %25 of a zone stays undecoded. Leading zeros in
// a port are accepted and read as decimal, so 080 is 80.
TEST(HostPortTest, Parses) {
  const struct {
    const char* authority;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"plc", "plc", 0},
      {"plc.example.com:4840", "plc.example.com", 4840},
      {"192.168.0.10:1", "192.168.0.10", 1},
      {"h:65535", "h", 65535},
      {"h:080", "h", 80},
      {"[::1]", "::1", 0},
      {"[fe80::1%25eth0]:48010", "fe80::1%25eth0", 48010},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    Result<HostPort> hp = ParseHostPort(c.authority);
    ASSERT_TRUE(hp.ok()) << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

// A colon in the host needs brackets, so "::1:4840" is refused instead of guessing where the port
// starts. After the closing bracket just a colon or the end may follow, and a colon demands a
// port. The bracketed form is for IPv6 addresses, not names such as plc.
TEST(HostPortTest, Rejects) {
  const struct {
    const char* authority;
    const char* error;
  } cases[] = {
      {"", "missing host"},
      {":4840", "missing host"},
      {"[]:4840", "missing host"},
      {"[::1", "malformed host"},
      {"[::1]x", "malformed host"},
      {"[::1]4840", "malformed host"},
      {"[plc]:4840", "malformed host"},
      {"fe80::1", "malformed host"},
      {"::1:4840", "malformed host"},
      {"plc:", "malformed port"},
      {"[::1]:", "malformed port"},
      {"plc:0", "malformed port"},
      {"plc:65536", "malformed port"},
      {"plc:99999999999999999999", "malformed port"},
      {"plc:48x0", "malformed port"},
      {"plc:+80", "malformed port"},
      {"plc:-1", "malformed port"},
      {"plc: 80", "malformed port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    Result<HostPort> hp = ParseHostPort(c.authority);
    ASSERT_FALSE(hp.ok());
    EXPECT_EQ(hp.error().message(), c.error);
  }
}

}  // namespace
}  // namespace fl
