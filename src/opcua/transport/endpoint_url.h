// opc.tcp endpoint URLs (OPC 10000-6 §7.1.1): opc.tcp://host[:port][/path],
// an IPv6 host in brackets (common/host_port.h).
#ifndef FEEDING_LOGGER_OPCUA_TRANSPORT_ENDPOINT_URL_H_
#define FEEDING_LOGGER_OPCUA_TRANSPORT_ENDPOINT_URL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace fl::opcua {

struct EndpointUrl {
  std::string host;      // a name, an IPv4 address or an IPv6 address without brackets
  uint16_t port = 4840;  // the registered OPC UA port when the URL names none
  std::string path;      // "" or starting with '/'
};

Result<EndpointUrl> ParseEndpointUrl(std::string_view url);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_TRANSPORT_ENDPOINT_URL_H_
