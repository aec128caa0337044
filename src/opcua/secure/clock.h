// The time source of the secure channel's timers (request timeouts, token
// renewal). The real clock in production; tests substitute a clock they
// advance by hand, so that no test waits for real time to pass.
#ifndef FEEDING_LOGGER_OPCUA_SECURE_CLOCK_H_
#define FEEDING_LOGGER_OPCUA_SECURE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace fl::opcua {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // Blocks on `cv` (whose mutex `lock` holds, as for cv.wait) until it is
  // notified, or until Now() reaches `deadline`, or spuriously; callers
  // re-check their condition in a loop.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline) = 0;
};

// The steady clock; shared by everyone who asks.
std::shared_ptr<Clock> RealClock();

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_SECURE_CLOCK_H_
