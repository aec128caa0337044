#include "opcua/transport/endpoint_url.h"

#include <gtest/gtest.h>

namespace fl::opcua {
namespace {

TEST(EndpointUrlTest, Parse) {
  const struct {
    const char* url;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"opc.tcp://192.168.0.10:4840", "192.168.0.10", 4840, ""},
      {"opc.tcp://plc:48010/UA/Server", "plc", 48010, "/UA/Server"},
      {"OPC.TCP://plc", "plc", 4840, ""},
      {"opc.tcp://[::1]:4841/x", "::1", 4841, "/x"},
      {"opc.tcp://[fe80::1]", "fe80::1", 4840, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto e = ParseEndpointUrl(c.url);
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->path, c.path);
  }
}

TEST(EndpointUrlTest, Errors) {
  const char* cases[] = {
      "",
      "http://plc:4840",
      "opc.tcp://",
      "opc.tcp://:4840",
      "opc.tcp://plc:",
      "opc.tcp://plc:0",
      "opc.tcp://plc:65536",
      "opc.tcp://plc:48x0",
      "opc.tcp://[::1",
      "opc.tcp://[::1]x",
      "opc.tcp://fe80::1:4840",
  };
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    auto e = ParseEndpointUrl(url);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message().rfind(std::string("invalid endpoint URL \"") + url + "\"", 0), 0u)
        << e.error().message();
  }
}

}  // namespace
}  // namespace fl::opcua
