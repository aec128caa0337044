/*
 * Supplies one shared clock that follows real time, and turns a deadline into a poll-style
 * timeout, where 0 does not wait and -1 waits without limit.
 */
#include "opcua/transport/clock.h"

#include <climits>

namespace fl::opcua {

namespace {

class SteadyClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::optional<std::chrono::nanoseconds> RealTimeUntil(TimePoint deadline) const override {
    if (deadline == TimePoint::max()) return std::nullopt;
    return std::max(deadline - Now(), std::chrono::nanoseconds(0));
  }
  void AddWatcher(const void*, std::function<void()>) override {}
  void RemoveWatcher(const void*) override {}
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

int PollTimeoutMs(const Clock& clock, Clock::TimePoint deadline) {
  if (clock.Now() >= deadline) return 0;
  std::optional<std::chrono::nanoseconds> wait = clock.RealTimeUntil(deadline);
  if (!wait) return -1;
  // Rounded up so that the wait does not end before the deadline: 0.3 ms becomes 1, not 0, which
  // would make a waiting loop spin.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace fl::opcua
