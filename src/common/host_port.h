// The host and port of a URL's authority (RFC 3986 §3.2.2, §3.2.3), shared by
// the parsers of opc.tcp endpoint URLs and of the error collector's DSN:
//
//   host[:port]      a name or an IPv4 address
//   [ipv6][:port]    an IPv6 address, which must stand in brackets
//
// The port is decimal digits only, 1 to 65535. The host's characters are the
// caller's to check. Errors are "missing host", "malformed host" or
// "malformed port", without the text itself, so that a caller may put them
// after its own context.
#ifndef FEEDING_LOGGER_COMMON_HOST_PORT_H_
#define FEEDING_LOGGER_COMMON_HOST_PORT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace fl {

struct HostPort {
  std::string host;   // an IPv6 address without its brackets
  uint16_t port = 0;  // 0 when the authority names none
};

Result<HostPort> ParseHostPort(std::string_view authority);

}  // namespace fl

#endif  // FEEDING_LOGGER_COMMON_HOST_PORT_H_
