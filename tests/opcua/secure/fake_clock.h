// A Clock for tests that moves only when the test advances it; waiters are
// woken at every Advance and re-check their deadlines.
#ifndef FEEDING_LOGGER_TESTS_OPCUA_SECURE_FAKE_CLOCK_H_
#define FEEDING_LOGGER_TESTS_OPCUA_SECURE_FAKE_CLOCK_H_

#include <set>
#include <utility>

#include "opcua/secure/clock.h"

namespace fl::opcua::testing {

class FakeClock : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) override {
    Waiter w{lock.mutex(), &cv};
    {
      std::lock_guard<std::mutex> own(mu_);
      if (now_ >= deadline) return;
      waiters_.insert(w);
    }
    // Advance takes the waiter's mutex before notifying, and we hold it
    // until cv.wait releases it, so no wake-up is lost in between.
    cv.wait(lock);
    std::lock_guard<std::mutex> own(mu_);
    waiters_.erase(w);
  }

  void Advance(std::chrono::milliseconds d) {
    std::set<Waiter> waiters;
    {
      std::lock_guard<std::mutex> own(mu_);
      now_ += d;
      waiters = waiters_;
    }
    for (const Waiter& w : waiters) {
      std::lock_guard<std::mutex> lock(*w.first);
      w.second->notify_all();
    }
  }

 private:
  using Waiter = std::pair<std::mutex*, std::condition_variable*>;
  mutable std::mutex mu_;
  TimePoint now_{std::chrono::hours(1000)};
  std::set<Waiter> waiters_;
};

}  // namespace fl::opcua::testing

#endif  // FEEDING_LOGGER_TESTS_OPCUA_SECURE_FAKE_CLOCK_H_
