// The service watchdog: WATCHDOG=1 goes to systemd only while every thread the
// service depends on shows signs of life, so that systemd restarts a process
// that hangs (WatchdogSec= in the unit).
//
// A Pulse is the sign of life of one thread. The thread either beats it
// regularly (the keep-alive read each time it succeeds, the test-mode
// generator each round) or marks a piece of work from begin to end (the
// delivery handler); a Pulse is faulty when it was quiet for longer than its
// max_quiet while not at work, or at work for longer than its max_busy. The
// Watchdog checks its pulses four times per watchdog timeout, from the main
// thread's wait for a stop request (WaitForStop), and pings while none is
// faulty, so one late beat costs one ping, never the process.
#ifndef FEEDING_LOGGER_APP_WATCHDOG_H_
#define FEEDING_LOGGER_APP_WATCHDOG_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/lifecycle.h"
#include "app/service_notifier.h"
#include "common/mutex.h"

namespace fl::app {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

// How long each sign of life may be missing before the watchdog stops pinging.
// The keep-alive reads every 25 s: a read that has not succeeded 5 s after
// it was due (it fails after its 10.25 s request timeout) stops the pings.
inline constexpr std::chrono::seconds kKeepAliveMaxQuiet{30};
// The test-mode generator makes a feeding every 5 s.
inline constexpr std::chrono::seconds kTestFeedingMaxQuiet{15};
// One delivery: the start-up send it may wait for or run (one batch of
// buffered points, 60 s), substrate list (10 s), upload (60 s), one batch of
// buffered points (60 s), the point buffer's disk writes.
inline constexpr std::chrono::seconds kDeliveryMaxBusy{240};
// No limit on quiet time: a thread that only matters while it works.
inline constexpr SteadyDuration kNoLimit = SteadyDuration::max();

class Pulse {
 public:
  // Alive from now on. `now` is the clock (tests pass a fake one).
  Pulse(std::string name, SteadyDuration max_quiet, SteadyDuration max_busy,
        std::function<SteadyTime()> now = std::chrono::steady_clock::now);

  // A sign of life of an idle thread. Any thread.
  void Beat() LOCKS_EXCLUDED(mu_);
  // The thread begins a piece of work, and ends it (EndWork also beats).
  void BeginWork() LOCKS_EXCLUDED(mu_);
  void EndWork() LOCKS_EXCLUDED(mu_);

  // Why the thread is not alive at `now` (for example "delivery busy for 200 s"),
  // or nullopt.
  std::optional<std::string> Fault(SteadyTime now) const LOCKS_EXCLUDED(mu_);

 private:
  const std::string name_;
  const SteadyDuration max_quiet_;
  const SteadyDuration max_busy_;
  const std::function<SteadyTime()> now_;
  mutable Mutex mu_;
  SteadyTime last_beat_ GUARDED_BY(mu_);
  std::optional<SteadyTime> busy_since_ GUARDED_BY(mu_);
};

class Watchdog {
 public:
  // For a watchdog `timeout` (WATCHDOG_USEC). None of the arguments is owned;
  // all must outlive the watchdog. `on_fault` runs when pinging stops, with
  // the fault, and `on_recovery` when it resumes. Main thread only.
  Watchdog(const ServiceNotifier *notifier, std::chrono::microseconds timeout,
           std::vector<const Pulse *> pulses,
           std::function<void(const std::string &fault)> on_fault,
           std::function<void()> on_recovery);
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

  // How often to check: a quarter of the timeout.
  std::chrono::milliseconds period() const { return period_; }

  // One check at `now`: sends WATCHDOG=1 when no pulse is faulty and returns
  // whether it did.
  bool PingIfAlive(SteadyTime now);

 private:
  const ServiceNotifier *notifier_;
  const std::chrono::milliseconds period_;
  const std::vector<const Pulse *> pulses_;
  const std::function<void(const std::string &)> on_fault_;
  const std::function<void()> on_recovery_;
  bool faulty_ = false;
};

// The main thread's wait for the first stop request; meanwhile `watchdog`
// (when not null) is checked every period.
StopRequest WaitForStop(StopRequests &stops, Watchdog *watchdog);

}  // namespace fl::app

#endif  // FEEDING_LOGGER_APP_WATCHDOG_H_
