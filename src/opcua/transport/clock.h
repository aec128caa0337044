// The time source of the connection's timers (request timeouts, token
// renewal, keep-alive, reconnection). The real clock in production; tests
// substitute a clock they advance by hand, so that no test waits for real
// time to pass.
#ifndef FEEDING_LOGGER_OPCUA_TRANSPORT_CLOCK_H_
#define FEEDING_LOGGER_OPCUA_TRANSPORT_CLOCK_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace fl::opcua {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // How long a thread may sleep in real time before `deadline` could have
  // come on this clock; empty: until it is woken, because this clock moves
  // only when told to and then calls its watchers.
  virtual std::optional<std::chrono::nanoseconds> RealTimeUntil(TimePoint deadline) const = 0;

  // Registers `wake`, called after the clock moved by other means than the
  // passing of time, under `key`; RemoveWatcher(key) unregisters it. The
  // real clock never calls them.
  virtual void AddWatcher(const void* key, std::function<void()> wake) = 0;
  virtual void RemoveWatcher(const void* key) = 0;
};

// The steady clock; shared by everyone who asks.
std::shared_ptr<Clock> RealClock();

// Milliseconds for poll()/epoll_wait() to wait for `deadline` on `clock`:
// -1 for ever, 0 when it has come, rounded up otherwise.
int PollTimeoutMs(const Clock& clock, Clock::TimePoint deadline);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_TRANSPORT_CLOCK_H_
