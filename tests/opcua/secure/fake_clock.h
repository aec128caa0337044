// A Clock for tests that moves only when the test advances it; its watchers
// (the event loops that wait on it) are woken at every Advance and re-check
// their deadlines.
#ifndef FEEDING_LOGGER_TESTS_OPCUA_SECURE_FAKE_CLOCK_H_
#define FEEDING_LOGGER_TESTS_OPCUA_SECURE_FAKE_CLOCK_H_

#include <map>
#include <mutex>
#include <utility>

#include "opcua/transport/clock.h"

namespace fl::opcua::testing {

class FakeClock : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  std::optional<std::chrono::nanoseconds> RealTimeUntil(TimePoint deadline) const override {
    if (Now() >= deadline) return std::chrono::nanoseconds(0);
    return std::nullopt;
  }

  void AddWatcher(const void* key, std::function<void()> wake) override {
    std::lock_guard<std::mutex> lock(mu_);
    watchers_[key] = std::move(wake);
  }
  void RemoveWatcher(const void* key) override {
    std::lock_guard<std::mutex> lock(mu_);
    watchers_.erase(key);
  }

  void Advance(std::chrono::milliseconds d) {
    std::map<const void*, std::function<void()>> watchers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      now_ += d;
      watchers = watchers_;
    }
    for (auto& [key, wake] : watchers) wake();
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_{std::chrono::hours(1000)};
  std::map<const void*, std::function<void()>> watchers_;
};

}  // namespace fl::opcua::testing

#endif  // FEEDING_LOGGER_TESTS_OPCUA_SECURE_FAKE_CLOCK_H_
