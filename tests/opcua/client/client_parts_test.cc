// The small parts of the client layer: value text, endpoint choice, the
// queue, the context, the session's subscriptions and the keep-alive ticker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/strings.h"
#include "intake/plc_options.h"
#include "opcua/client/endpoints.h"
#include "opcua/client/keep_alive.h"
#include "opcua/client/secure_start.h"
#include "opcua/client/session_subscriptions.h"
#include "opcua/client/value_text.h"
#include "opcua/encoding/status_code.h"
#include "testing/log_capture.h"

namespace fl::opcua {
namespace {

TEST(ValueTextTest, DefaultTextForms) {
  const struct {
    Variant value;
    std::string want;
  } cases[] = {
      {Variant(), "<nil>"},
      {Variant(uint16_t{20}), "20"},
      {Variant(int16_t{-3}), "-3"},
      {Variant(uint8_t{200}), "200"},
      {Variant(int64_t{-9000000000}), "-9000000000"},
      {Variant(true), "true"},
      {Variant(1.5f), "1.5"},
      {Variant(0.1), "0.1"},
      {Variant(std::string("Fermenter 1")), "Fermenter 1"},
      {Variant(std::vector<int32_t>{1, 2, 3}), "[1 2 3]"},
      {Variant(std::vector<bool>{true, false}), "[true false]"},
      {Variant(std::vector<std::string>{}), "[]"},
      {Variant(ByteString{"\x01\xff"}), "[1 255]"},
      {Variant(NodeId::String(3, "x")), "ns=3;s=x"},
      {Variant(StatusCode{kBadTimeout}), StatusCodeText(kBadTimeout)},
      {Variant(LocalizedText{"en", "PLC"}), "PLC"},
      {Variant(DateTime{133601544000000000}), "2024-05-14T10:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValueText(c.value), c.want) << c.value.TypeName();
  }
}

EndpointDescription Endpoint(const std::string& url, std::string_view policy,
                             MessageSecurityMode mode, uint8_t level) {
  EndpointDescription e;
  e.endpoint_url = url;
  e.security_policy_uri = std::string(policy);
  e.security_mode = mode;
  e.security_level = level;
  return e;
}

TEST(SelectEndpointTest, HighestSecurityLevelAmongMatches) {
  constexpr char kNone[] = "http://opcfoundation.org/UA/SecurityPolicy#None";
  constexpr char kB256[] = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
  constexpr auto kSE = MessageSecurityMode::kSignAndEncrypt;
  std::vector<EndpointDescription> endpoints = {
      Endpoint("a", kNone, MessageSecurityMode::kNone, 0),
      Endpoint("b", kB256, kSE, 3),
      Endpoint("c", kB256, MessageSecurityMode::kSign, 9),  // mode differs
      Endpoint("d", kB256, kSE, 7),
      Endpoint("e", kB256, kSE, 7),  // tie: server order kept
  };
  std::optional<EndpointDescription> chosen = SelectEndpoint(endpoints, kB256, kSE);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->endpoint_url, "d");
  EXPECT_FALSE(SelectEndpoint({endpoints[0], endpoints[2]}, kB256, kSE).has_value());
  EXPECT_EQ(SelectEndpoint(endpoints, kNone, MessageSecurityMode::kNone)->endpoint_url, "a");
}

// Basic256Sha256 when offered, else the stronger of the newer two; a policy
// the settings require, or a clear line naming what the server offers.
TEST(SelectSecureEndpointTest, PreferenceAndRequirement) {
  constexpr auto kSE = MessageSecurityMode::kSignAndEncrypt;
  const EndpointDescription none =
      Endpoint("none", kSecurityPolicyNoneUri, MessageSecurityMode::kNone, 0);
  const EndpointDescription b256 = Endpoint("b256", kSecurityPolicyBasic256Sha256Uri, kSE, 1);
  const EndpointDescription b256_sign =
      Endpoint("b256-sign", kSecurityPolicyBasic256Sha256Uri, MessageSecurityMode::kSign, 9);
  const EndpointDescription aes128 =
      Endpoint("aes128", kSecurityPolicyAes128Sha256RsaOaepUri, kSE, 9);
  const EndpointDescription pss = Endpoint("pss", kSecurityPolicyAes256Sha256RsaPssUri, kSE, 5);
  const struct {
    std::vector<EndpointDescription> offered;
    std::string required;
    std::string chosen;  // or the error
  } cases[] = {
      {{none, aes128, pss, b256}, "", "b256"},
      {{none, aes128, pss}, "", "pss"},
      {{none, aes128}, "", "aes128"},
      {{none, b256, aes128}, "Aes128_Sha256_RsaOaep", "aes128"},
      {{b256, pss}, std::string(kSecurityPolicyAes256Sha256RsaPssUri), "pss"},
      {{none, b256_sign}, "", "Failed to find suitable endpoint"},
      {{none, b256},
       "Aes256_Sha256_RsaPss",
       "Failed to find suitable endpoint: Aes256_Sha256_RsaPss with SignAndEncrypt is required; "
       "the PLC offers None/None, Basic256Sha256/SignAndEncrypt"},
  };
  for (const auto& c : cases) {
    Result<const SecurePolicySuite*> required = ParseRequiredSecurePolicy(c.required);
    ASSERT_TRUE(required.ok()) << c.required;
    std::vector<std::string> info;
    Result<EndpointDescription> chosen = SelectSecureEndpoint(
        c.offered, *required, [&](std::string line) { info.push_back(std::move(line)); });
    EXPECT_EQ(chosen.ok() ? chosen->endpoint_url : chosen.error().message(), c.chosen)
        << c.required;
    if (chosen.ok()) {
      EXPECT_EQ(info, std::vector<std::string>{StrCat("*", chosen->security_policy_uri,
                                                      "MessageSecurityModeSignAndEncrypt")});
    }
  }
  Result<const SecurePolicySuite*> unknown = ParseRequiredSecurePolicy("Basic256");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(),
            "'Basic256' is none of Basic256Sha256, Aes256_Sha256_RsaPss, Aes128_Sha256_RsaOaep");
}

TEST(SessionSubscriptionsTest, HandlesStartAfterHundredAndErrorsAreLogged) {
  SessionOptions options;
  options.log = intake::ServiceClientLog();
  Session session(options);
  auto monitor = std::make_unique<SessionSubscriptions>(session);
  EXPECT_EQ(monitor->NextHandle(), 101u);
  EXPECT_EQ(monitor->NextHandle(), 102u);

  testing::LogCapture log(log::Level::kDebug);
  monitor->HandleError(7, Error("slow consumer"));
  std::vector<std::pair<log::Level, std::string>> want = {
      {log::Level::kInfo, "error: sub=7 err=slow consumer"}};
  EXPECT_EQ(log.LevelsAndMessages(), want);
}

// The keep-alive ticks on a running event loop of the real clock.
std::unique_ptr<EventLoop> RunningLoop() {
  auto loop = std::make_unique<EventLoop>();
  EXPECT_TRUE(loop->Start().ok());
  return loop;
}

TEST(KeepAliveTest, ReportsTheFirstFailedProbeOnceAndStops) {
  std::unique_ptr<EventLoop> loop = RunningLoop();
  std::atomic<int> probes{0};
  std::promise<std::string> failure;
  KeepAliveOptions options;
  options.interval = std::chrono::milliseconds(5);
  options.probe = [&] { return ++probes < 3 ? OkStatus() : Status(Error("server gone")); };
  options.on_failure = [&](const Error& e) { failure.set_value(e.message()); };
  KeepAlive keep_alive(*loop, options);
  std::future<std::string> reported = failure.get_future();
  ASSERT_EQ(reported.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reported.get(), "server gone");
  keep_alive.Stop();
  loop->Stop();
  EXPECT_EQ(probes.load(), 3);
}

TEST(KeepAliveTest, ProbeWaitsForReadinessUpToItsPatience) {
  std::unique_ptr<EventLoop> loop = RunningLoop();
  std::atomic<bool> ready{false};
  std::atomic<int> probes{0};
  std::promise<void> probed;
  KeepAliveOptions options;
  options.interval = std::chrono::milliseconds(5);
  options.ready = [&] { return ready.load(); };
  options.patience = std::chrono::hours(1);
  options.recheck = std::chrono::milliseconds(5);
  options.probe = [&] {
    if (++probes == 1) probed.set_value();
    return OkStatus();
  };
  options.on_failure = [](const Error&) {};
  KeepAlive keep_alive(*loop, options);
  std::future<void> first = probed.get_future();
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ready = true;
  EXPECT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  keep_alive.Stop();
  loop->Stop();
}

TEST(KeepAliveTest, StopEndsTheWaitAtOnceWithoutProbing) {
  std::unique_ptr<EventLoop> loop = RunningLoop();
  std::atomic<int> probes{0};
  auto started = std::chrono::steady_clock::now();
  {
    KeepAliveOptions options;
    options.interval = std::chrono::hours(1);
    options.probe = [&] { return ++probes, OkStatus(); };
    options.on_failure = [](const Error&) {};
    KeepAlive keep_alive(*loop, options);
  }
  loop->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(probes.load(), 0);
}

}  // namespace
}  // namespace fl::opcua
