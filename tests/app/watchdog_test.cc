#include "app/watchdog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/notify_receiver.h"
#include "testing/testing.h"

namespace fl::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::NotifyReceiver;

// Every case may be busy for 180 s.
TEST(Pulse, FaultWhenQuietTooLongOrBusyTooLong) {
  const struct {
    const char *name;
    SteadyDuration max_quiet;
    // Each step moves the clock, then acts: 'b' beat, '[' begin work, ']' end
    // work, '.' nothing.
    std::vector<std::pair<seconds, char>> steps;
    std::optional<std::string> fault;
  } cases[] = {
      {"keep-alive read",
       seconds(30),
       {{seconds(25), 'b'}, {seconds(25), 'b'}, {seconds(30), '.'}},
       std::nullopt},
      {"keep-alive read",
       seconds(30),
       {{seconds(25), 'b'}, {seconds(31), '.'}},
       "keep-alive read quiet for 31 s"},
      {"keep-alive read", seconds(30), {{seconds(31), '.'}}, "keep-alive read quiet for 31 s"},
      // Work within its bound keeps the thread alive however long it was quiet
      // before.
      {"test feedings", seconds(15), {{seconds(5), '['}, {seconds(170), '.'}}, std::nullopt},
      {"test feedings",
       seconds(15),
       {{seconds(5), '['}, {seconds(181), '.'}},
       "test feedings busy for 181 s"},
      // Ending the work counts as a sign of life.
      {"test feedings",
       seconds(15),
       {{seconds(5), '['}, {seconds(170), ']'}, {seconds(15), '.'}},
       std::nullopt},
      {"test feedings",
       seconds(15),
       {{seconds(5), '['}, {seconds(170), ']'}, {seconds(16), '.'}},
       "test feedings quiet for 16 s"},
      // A thread that only matters while it works.
      {"delivery", kNoLimit, {{seconds(100000), '.'}}, std::nullopt},
      {"delivery", kNoLimit, {{seconds(10), '['}, {seconds(181), '.'}}, "delivery busy for 181 s"},
  };
  for (const auto &c : cases) {
    SteadyTime now{};
    Pulse pulse(c.name, c.max_quiet, seconds(180), [&now] { return now; });
    for (const auto &[advance, action] : c.steps) {
      now += advance;
      if (action == 'b') pulse.Beat();
      if (action == '[') pulse.BeginWork();
      if (action == ']') pulse.EndWork();
    }
    EXPECT_EQ(pulse.Fault(now), c.fault) << c.name << " after " << c.steps.size() << " steps";
  }
}

TEST(Watchdog, PingsOnlyWhileEveryPulseIsAlive) {
  testing::TempDir dir;
  NotifyReceiver receiver(NotifyReceiver::Kind::kPath, dir.path());
  auto notifier = ServiceNotifier::Open(receiver.address());
  ASSERT_TRUE(notifier.ok());
  SteadyTime now{};
  Pulse keep_alive("keep-alive read", kKeepAliveMaxQuiet, kNoLimit, [&now] { return now; });
  Pulse delivery("delivery", kNoLimit, seconds(180), [&now] { return now; });
  std::vector<std::string> events;
  Watchdog pinger(
      notifier->get(), std::chrono::hours(1), {&keep_alive, &delivery},
      [&](const std::string &fault) { events.push_back("fault: " + fault); },
      [&] { events.push_back("recovered"); });

  EXPECT_TRUE(pinger.PingIfAlive(now));
  EXPECT_EQ(receiver.Receive(milliseconds(1000)), "WATCHDOG=1");

  delivery.BeginWork();  // stuck
  now += seconds(20);
  keep_alive.Beat();
  now += seconds(20);
  keep_alive.Beat();
  EXPECT_TRUE(pinger.PingIfAlive(now));
  EXPECT_EQ(receiver.Receive(milliseconds(1000)), "WATCHDOG=1");
  now += seconds(150);
  keep_alive.Beat();
  EXPECT_FALSE(pinger.PingIfAlive(now));
  EXPECT_FALSE(pinger.PingIfAlive(now + seconds(1)));
  EXPECT_EQ(receiver.Receive(milliseconds(100)), std::nullopt);

  delivery.EndWork();
  EXPECT_TRUE(pinger.PingIfAlive(now));
  EXPECT_EQ(receiver.Receive(milliseconds(1000)), "WATCHDOG=1");
  // The PLC stops answering: the keep-alive read no longer succeeds.
  now += seconds(31);
  EXPECT_FALSE(pinger.PingIfAlive(now));
  EXPECT_EQ(receiver.Receive(milliseconds(100)), std::nullopt);
  EXPECT_EQ(events, (std::vector<std::string>{"fault: delivery busy for 190 s", "recovered",
                                              "fault: keep-alive read quiet for 31 s"}));
}

// The main thread's wait pings every quarter of the timeout and returns the
// stop request, after which nothing pings.
TEST(Watchdog, WaitForStopPingsFourTimesPerTimeoutUntilAStop) {
  testing::TempDir dir;
  NotifyReceiver receiver(NotifyReceiver::Kind::kAbstract, dir.path());
  auto notifier = ServiceNotifier::Open(receiver.address());
  ASSERT_TRUE(notifier.ok());
  auto stops = StopRequests::Open();
  ASSERT_TRUE(stops.ok());
  Pulse alive("keep-alive read", kKeepAliveMaxQuiet, kNoLimit);
  Watchdog watchdog(
      notifier->get(), milliseconds(400), {&alive}, [](const std::string &) {}, [] {});
  EXPECT_EQ(watchdog.period(), milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  std::thread poster([&] {
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(receiver.Receive(milliseconds(2000)), "WATCHDOG=1") << "ping " << i;
    }
    (*stops)->Post(StopCause::kInterrupt);
  });
  StopRequest request = WaitForStop(**stops, &watchdog);
  poster.join();
  EXPECT_EQ(request.cause, StopCause::kInterrupt);
  // Four pings take four periods of 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(400));
  while (receiver.Receive(milliseconds(50))) {
  }
  EXPECT_EQ(receiver.Receive(milliseconds(300)), std::nullopt);
}

}  // namespace
}  // namespace fl::app
