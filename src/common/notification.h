// A one-shot event, as abseil's Notification: Notify once (later calls change
// nothing), and any number of threads wait for it, with or without a bound.
// Its stop token (token()) is requested at the same moment, for what takes a
// std::stop_token (the OPC UA client's options), and runs their
// stop_callbacks on the notifying thread.
//
// Every method may be called from any thread.
#ifndef FEEDING_LOGGER_COMMON_NOTIFICATION_H_
#define FEEDING_LOGGER_COMMON_NOTIFICATION_H_

#include <chrono>
#include <stop_token>

#include "common/mutex.h"

namespace fl {

class Notification {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() LOCKS_EXCLUDED(mu_);
  bool HasBeenNotified() const LOCKS_EXCLUDED(mu_);
  void WaitForNotification() const LOCKS_EXCLUDED(mu_);
  // True once notified; false when `timeout` passed first.
  bool WaitForNotificationWithTimeout(std::chrono::milliseconds timeout) const LOCKS_EXCLUDED(mu_);

  std::stop_token token() const { return stop_.get_token(); }

 private:
  mutable Mutex mu_;
  mutable CondVar notified_cv_;
  bool notified_ GUARDED_BY(mu_) = false;
  std::stop_source stop_;
};

// Waits `pause`, or less once a stop of `stop` is requested: false in the
// second case (also when it was requested before).
bool PauseUnlessStopped(const std::stop_token& stop, std::chrono::milliseconds pause);

}  // namespace fl

#endif  // FEEDING_LOGGER_COMMON_NOTIFICATION_H_
