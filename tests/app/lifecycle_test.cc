#include "app/lifecycle.h"

#include <gtest/gtest.h>

#include <regex>

namespace fl::app {
namespace {

TEST(PlcEndpointUrl, DefaultsStandInForEmptySettings) {
  config::GlobalConfig s;
  s.OpcuaIpAddress = "";
  s.OpcuaPort = "";
  EXPECT_EQ(PlcEndpointUrl(s), "opc.tcp://localhost:4840");
  s.OpcuaIpAddress = "192.168.0.10";
  s.OpcuaPort = "48010";
  EXPECT_EQ(PlcEndpointUrl(s), "opc.tcp://192.168.0.10:48010");
}

TEST(ShutdownLine, PrefixIsFollowedDirectlyByTheDate) {
  std::string line = ShutdownLine(std::chrono::system_clock::now(),
                                  "Recieved terminate, graceful shutdown interrupt");
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(
          R"(feeding-logger\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Recieved terminate, graceful shutdown interrupt\n)")))
      << line;
}

TEST(ShutdownSteps, RunLastRegisteredFirst) {
  std::string order;
  ShutdownSteps steps;
  steps.Register([&] { order += "db "; });
  steps.Register([&] { order += "session "; });
  steps.RunAll();
  EXPECT_EQ(order, "session db ");
}

}  // namespace
}  // namespace fl::app
