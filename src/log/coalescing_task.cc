#include "log/coalescing_task.h"

namespace fl::log {

CoalescingTask::~CoalescingTask() { Stop(); }

void CoalescingTask::Stop() {
  {
    MutexLock lock(&mu_);
    stop_ = true;
  }
  cv_.SignalAll();
  thread_.Join();
}

void CoalescingTask::Request() {
  {
    MutexLock lock(&mu_);
    if (stop_) return;
    pending_ = true;
    if (!alive_) {
      // A thread that ended after its last pass (it needs the lock no more)
      // is joined by the start.
      alive_ = true;
      thread_.Start(name_, [this] { Run(); });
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
  MutexLock lock(&mu_);
  while (true) {
    if (stop_ || !pending_) {
      alive_ = false;  // no thread idles between passes
      cv_.SignalAll();
      return;
    }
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
