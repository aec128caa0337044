#include "common/notification.h"

#include <condition_variable>
#include <mutex>

namespace fl {

void Notification::Notify() {
  {
    MutexLock lock(&mu_);
    if (notified_) return;
    notified_ = true;
  }
  notified_cv_.SignalAll();
  stop_.request_stop();
}

bool Notification::HasBeenNotified() const {
  MutexLock lock(&mu_);
  return notified_;
}

void Notification::WaitForNotification() const {
  MutexLock lock(&mu_);
  notified_cv_.Wait(&mu_, [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return notified_; });
}

bool Notification::WaitForNotificationWithTimeout(std::chrono::milliseconds timeout) const {
  MutexLock lock(&mu_);
  return notified_cv_.WaitFor(&mu_, timeout,
                              [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return notified_; });
}

bool PauseUnlessStopped(const std::stop_token& stop, std::chrono::milliseconds pause) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  // The predicate is never true: the wait ends at the stop or after `pause`.
  (void)cv.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace fl
