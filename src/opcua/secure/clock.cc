/*
 * Implements Clock on std::chrono::steady_clock and hands out one shared instance, created on the
 * first request.
 */
#include "opcua/secure/clock.h"

namespace fl::opcua {

namespace {

class SteadyClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) override {
    // max() means no deadline; a plain wait avoids time arithmetic that could overflow on it.
    if (deadline == TimePoint::max()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, deadline);
    }
  }
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace fl::opcua
