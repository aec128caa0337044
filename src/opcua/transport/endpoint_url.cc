#include "opcua/transport/endpoint_url.h"

#include <charconv>

#include "common/strings.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {

Result<EndpointUrl> ParseEndpointUrl(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return Error::WithCode(kBadTcpEndpointUrlInvalid,
                           StrCat("invalid endpoint URL \"", url, "\": ", why));
  };
  constexpr std::string_view kScheme = "opc.tcp://";
  if (url.size() < kScheme.size() || ToLower(url.substr(0, kScheme.size())) != kScheme) {
    return fail("expected opc.tcp://");
  }
  std::string_view rest = url.substr(kScheme.size());
  EndpointUrl e;
  size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    e.path = std::string(rest.substr(slash));
    rest = rest.substr(0, slash);
  }
  std::string_view port;
  if (rest.starts_with('[')) {  // [IPv6]:port
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail("unclosed '['");
    e.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("unexpected text after ']'");
      port = after.substr(1);
      if (port.empty()) return fail("empty port");
    }
  } else {
    size_t colon = rest.rfind(':');
    e.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return fail("empty port");
    }
  }
  if (e.host.empty()) return fail("no host");
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return fail("bad port");
    }
    e.port = static_cast<uint16_t>(value);
  }
  return e;
}

}  // namespace fl::opcua
