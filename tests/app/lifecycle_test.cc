#include "app/lifecycle.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <tuple>

namespace fl::app {
namespace {

TEST(PlcEndpointUrl, DefaultsStandInForEmptySettings) {
  config::Settings s;
  s.opcua_ip_address = "";
  s.opcua_port = "";
  EXPECT_EQ(PlcEndpointUrl(s), "opc.tcp://localhost:4840");
  s.opcua_ip_address = "192.168.0.10";
  s.opcua_port = "48010";
  EXPECT_EQ(PlcEndpointUrl(s), "opc.tcp://192.168.0.10:48010");
  for (const char* v6 : {"fd00::10", "[fd00::10]"}) {
    s.opcua_ip_address = v6;
    EXPECT_EQ(PlcEndpointUrl(s), "opc.tcp://[fd00::10]:48010") << v6;
  }
}

// The policy setting concerns the secure session only: the plain session
// neither uses nor judges it.
TEST(RequiredSecurePolicy, JudgedForTheSecureSessionOnly) {
  const struct {
    bool secure;
    std::string setting;
    const char* policy;  // the name required; null: none
    std::string error;   // "" for none
  } cases[] = {
      {true, "", nullptr, ""},
      {true, "Aes256_Sha256_RsaPss", "Aes256_Sha256_RsaPss", ""},
      {true, "Basic512", nullptr,
       "opcua_security_policy: 'Basic512' is none of Basic256Sha256, Aes256_Sha256_RsaPss, "
       "Aes128_Sha256_RsaOaep"},
      {false, "Aes256_Sha256_RsaPss", nullptr, ""},
      {false, "Basic512", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + (c.secure ? " secure" : " plain"));
    config::Settings s;
    s.opcua_tls_enabled = c.secure;
    s.opcua_security_policy = c.setting;
    Result<const opcua::SecurePolicySuite*> policy = RequiredSecurePolicy(s);
    if (!c.error.empty()) {
      ASSERT_FALSE(policy.ok());
      EXPECT_EQ(policy.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(policy.ok()) << policy.error().message();
    if (c.policy == nullptr) {
      EXPECT_EQ(*policy, nullptr);
    } else {
      ASSERT_NE(*policy, nullptr);
      EXPECT_EQ((*policy)->name, c.policy);
    }
  }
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

// The first request counts, whoever posts it; a signal is one of them once
// subscribed, and later ones change nothing.
TEST(StopRequests, FirstRequestCountsSignalsIncluded) {
  using namespace std::chrono_literals;
  {
    auto opened = StopRequests::Open();
    ASSERT_TRUE(opened.ok());
    StopRequests& stops = **opened;
    EXPECT_FALSE(stops.WaitFor(10ms).has_value());
    stops.Post(StopCause::kFatal, "keep-alive failed");
    stops.Post(StopCause::kSettingsChanged);
    std::optional<StopRequest> first = stops.WaitFor(0ms);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->cause, StopCause::kFatal);
    EXPECT_EQ(first->message, "keep-alive failed");
    EXPECT_EQ(stops.Wait().cause, StopCause::kFatal);
  }
  for (auto [signal, cause, name] : {std::tuple{SIGTERM, StopCause::kTerminate, "terminated"},
                                     std::tuple{SIGINT, StopCause::kInterrupt, "interrupt"}}) {
    SCOPED_TRACE(name);
    auto opened = StopRequests::Open();
    ASSERT_TRUE(opened.ok());
    StopRequests& stops = **opened;
    stops.SubscribeSignals();
    ASSERT_EQ(::raise(signal), 0);
    ::raise(SIGINT);  // a second signal during the stop is swallowed
    StopRequest request = stops.Wait();
    EXPECT_EQ(request.cause, cause);
    EXPECT_EQ(SignalName(request.cause), name);
  }
  EXPECT_EQ(SignalName(StopCause::kSettingsChanged), "");
  // The stop requests are gone, the process is in its last steps: a
  // further Ctrl-C does not end it.
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
}

}  // namespace
}  // namespace fl::app
