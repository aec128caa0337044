/*
 * Splits an opc.tcp URL into host, port and path by taking off the scheme, cutting the rest at its
 * first slash and leaving host and port to ParseHostPort.
 */
#include "opcua/transport/endpoint_url.h"

#include "common/host_port.h"
#include "common/strings.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {

Result<EndpointUrl> ParseEndpointUrl(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return ErrorWithCode(kBadTcpEndpointUrlInvalid,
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
  Result<HostPort> authority = ParseHostPort(rest);
  if (!authority.ok()) return fail(authority.error().message());
  e.host = std::move(authority->host);
  // Port 0 counts as no port given, so the default of 4840 stays.
  if (authority->port != 0) e.port = authority->port;
  return e;
}

}  // namespace fl::opcua
