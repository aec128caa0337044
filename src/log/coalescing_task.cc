#include "log/coalescing_task.h"

namespace fl::log {

CoalescingTask::~CoalescingTask() {
  std::thread thread;
  {
    MutexLock lock(&mu_);
    stop_ = true;
    thread = std::move(thread_);
  }
  cv_.SignalAll();
  if (thread.joinable()) thread.join();
}

void CoalescingTask::Request() {
  {
    MutexLock lock(&mu_);
    pending_ = true;
    if (!thread_.joinable()) thread_ = std::thread(&CoalescingTask::Run, this);
  }
  cv_.SignalAll();
}

void CoalescingTask::WaitIdle() {
  MutexLock lock(&mu_);
  cv_.Wait(&mu_,
           [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop_ || (!pending_ && !running_); });
}

void CoalescingTask::Run() {
  MutexLock lock(&mu_);
  while (true) {
    cv_.Wait(&mu_, [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop_ || pending_; });
    if (stop_) return;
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
