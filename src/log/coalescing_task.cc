#include "log/coalescing_task.h"

namespace fl::log {

CoalescingTask::~CoalescingTask() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CoalescingTask::Request() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = true;
    if (!thread_.joinable()) thread_ = std::thread(&CoalescingTask::Run, this);
  }
  cv_.notify_all();
}

void CoalescingTask::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return stop_ || (!pending_ && !running_); });
}

void CoalescingTask::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stop_ || pending_; });
    if (stop_) return;
    pending_ = false;
    running_ = true;
    lock.unlock();
    work_();
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

}  // namespace fl::log
