/*
 * Cuts an authority into the host and the rest, which is either empty or starts with the colon
 * before the port. Both forms, with and without brackets, then share the same last steps.
 */
#include "common/host_port.h"

#include "common/strings.h"

namespace fl {
namespace {

Result<uint16_t> ParsePort(std::string_view digits) {
  std::optional<uint16_t> port = ParseInteger<uint16_t>(digits);
  // 0 is refused because HostPort uses it for "no port named".
  if (!port || *port == 0) return Error("malformed port");
  return *port;
}

}  // namespace

Result<HostPort> ParseHostPort(std::string_view authority) {
  HostPort result;
  std::string_view host = authority;
  std::string_view after_host;  // "" or ":<port>"
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("malformed host");
    host = authority.substr(1, close - 1);
    after_host = authority.substr(close + 1);
    // Empty brackets pass this test, so that "[]" ends as "missing host" below.
    if (!host.empty() && host.find(':') == std::string_view::npos) {
      return Error("malformed host");  // brackets hold an IPv6 address only
    }
    if (!after_host.empty() && after_host[0] != ':') return Error("malformed host");
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    after_host = authority.substr(colon);
    // An IPv6 address without brackets cannot be told from its port.
    if (after_host.find(':', 1) != std::string_view::npos) return Error("malformed host");
  }
  if (host.empty()) return Error("missing host");
  result.host = std::string(host);
  // The colon is cut off here: "[::1]:4840" has given host "::1" and ":4840", of which "4840" is
  // parsed.
  if (!after_host.empty()) {
    FL_ASSIGN_OR_RETURN(result.port, ParsePort(after_host.substr(1)));
  }
  return result;
}

}  // namespace fl
