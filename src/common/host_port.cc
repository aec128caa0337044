#include "common/host_port.h"

#include <charconv>

namespace fl {
namespace {

Result<uint16_t> ParsePort(std::string_view digits) {
  uint32_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [stop, ec] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || ec != std::errc() || stop != end || value == 0 || value > 65535) {
    return Error("malformed port");
  }
  return static_cast<uint16_t>(value);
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
  if (!after_host.empty()) {
    FL_ASSIGN_OR_RETURN(result.port, ParsePort(after_host.substr(1)));
  }
  return result;
}

}  // namespace fl
