/*
 * Decides from per-task timestamps whether the process still counts as alive, and pings the
 * service manager only if it does. Worker tasks update their Pulse under its own lock, while the
 * main task, inside WaitForStop, has PingIfAlive ask each Pulse for a fault once per period.
 */
#include "app/watchdog.h"

#include <algorithm>
#include <utility>

#include "common/strings.h"

namespace fl::app {
namespace {

long long WholeSeconds(SteadyDuration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// last_beat_ is set by calling the member now_, which works only because now_ is declared before
// it in the class.
Pulse::Pulse(std::string name, SteadyDuration max_quiet, SteadyDuration max_busy,
             std::function<SteadyTime()> now)
    : name_(std::move(name)),
      max_quiet_(max_quiet),
      max_busy_(max_busy),
      now_(std::move(now)),
      last_beat_(now_()) {}

void Pulse::Beat() {
  SteadyTime now = now_();
  MutexLock lock(&mu_);
  last_beat_ = now;
}

void Pulse::BeginWork() {
  SteadyTime now = now_();
  MutexLock lock(&mu_);
  busy_since_ = now;
}

void Pulse::EndWork() {
  SteadyTime now = now_();
  MutexLock lock(&mu_);
  busy_since_.reset();
  last_beat_ = now;
}

std::optional<std::string> Pulse::Fault(SteadyTime now) const {
  MutexLock lock(&mu_);
  if (busy_since_) {
    // While work is under way only max_busy_ counts, however old the last beat is. A time stamped
    // after `now` was taken gives a negative difference, which is no fault.
    if (now - *busy_since_ > max_busy_) {
      return StrCat(name_, " busy for ", WholeSeconds(now - *busy_since_), " s");
    }
    return std::nullopt;
  }
  if (now - last_beat_ > max_quiet_) {
    return StrCat(name_, " quiet for ", WholeSeconds(now - last_beat_), " s");
  }
  return std::nullopt;
}

Watchdog::Watchdog(const ServiceNotifier *notifier, std::chrono::microseconds timeout,
                   std::vector<const Pulse *> pulses,
                   std::function<void(const std::string &)> on_fault,
                   std::function<void()> on_recovery)
    : notifier_(notifier),
      period_(std::max(std::chrono::milliseconds(1),
                       std::chrono::duration_cast<std::chrono::milliseconds>(timeout / 4))),
      pulses_(std::move(pulses)),
      on_fault_(std::move(on_fault)),
      on_recovery_(std::move(on_recovery)) {}

bool Watchdog::PingIfAlive(SteadyTime now) {
  for (const Pulse *pulse : pulses_) {
    std::optional<std::string> fault = pulse->Fault(now);
    if (fault) {
      // Called only on the change from healthy to faulty, so a lasting fault is not reported at
      // each check.
      if (!faulty_) on_fault_(*fault);
      faulty_ = true;
      return false;
    }
  }
  if (faulty_) on_recovery_();
  faulty_ = false;
  // A failed send is not retried: the next check sends again.
  (void)notifier_->Watchdog();
  return true;
}

StopRequest WaitForStop(StopRequests &stops, Watchdog *watchdog) {
  if (watchdog == nullptr) return stops.Wait();
  while (true) {
    // The wait doubles as the timer: a stop request ends it at once, and an empty result means a
    // period has passed.
    if (std::optional<StopRequest> request = stops.WaitFor(watchdog->period())) return *request;
    watchdog->PingIfAlive(std::chrono::steady_clock::now());
  }
}

}  // namespace fl::app
