#include "app/lifecycle.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <tuple>

namespace fl::app {
namespace {

TEST(ShutdownLine, PrefixIsFollowedDirectlyByTheDate) {
  // The time is the current one, so the pattern checks only its shape, and that no space separates
  // the prefix from the year.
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
