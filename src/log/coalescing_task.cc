/*
 * Runs the work on a thread that lives only while there are requests. Request fills the slot and
 * starts a thread when alive_ is false; Run empties the slot, works with the mutex released, then
 * looks again. Ending and clearing alive_ happen under one lock, so no request falls between them.
 */
#include "log/coalescing_task.h"

#include <pthread.h>

namespace fl::log {

CoalescingTask::~CoalescingTask() { Stop(); }

void CoalescingTask::Stop() {
  std::thread thread;
  {
    MutexLock lock(&mu_);
    stop_ = true;
    // Joined outside the lock, since Run must take mu_ to end.
    thread = std::move(thread_);
  }
  cv_.SignalAll();
  if (thread.joinable()) thread.join();
}

void CoalescingTask::Request() {
  {
    MutexLock lock(&mu_);
    if (stop_) return;
    pending_ = true;
    if (!alive_) {
      // The task ended after its last pass (it needs the lock no more).
      if (thread_.joinable()) thread_.join();
      alive_ = true;
      thread_ = std::thread(&CoalescingTask::Run, this);
    }
  }
  cv_.SignalAll();
}

void CoalescingTask::WaitIdle() {
  MutexLock lock(&mu_);
  // Stop also ends the wait, even with a pass still running.
  cv_.Wait(&mu_,
           [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop_ || (!pending_ && !running_); });
}

void CoalescingTask::Run() {
  pthread_setname_np(pthread_self(), name_);
  MutexLock lock(&mu_);
  while (true) {
    if (stop_ || !pending_) {
      alive_ = false;  // no thread idles between passes
      cv_.SignalAll();
      return;
    }
    // Cleared before the work, so that requests made during the pass count: three of them give one
    // more pass.
    pending_ = false;
    running_ = true;
    mu_.Unlock();
    work_();
    mu_.Lock();
    running_ = false;
    cv_.SignalAll();
  }
}

}  // namespace fl::log
