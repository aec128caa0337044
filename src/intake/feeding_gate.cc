#include "intake/feeding_gate.h"

namespace fl::intake {

bool FeedingGate::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_) return false;
  inside_ = true;
  return true;
}

void FeedingGate::Leave() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    inside_ = false;
  }
  cv_.notify_all();
}

bool FeedingGate::open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

bool FeedingGate::Pause(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, pause, [this] { return !open_; });
}

void FeedingGate::Close(std::chrono::milliseconds patience, const std::function<void()>& hurry) {
  std::unique_lock<std::mutex> lock(mu_);
  open_ = false;
  cv_.notify_all();
  if (hurry) {
    if (cv_.wait_for(lock, patience, [this] { return !inside_; })) return;
    lock.unlock();
    hurry();
    lock.lock();
  }
  cv_.wait(lock, [this] { return !inside_; });
}

}  // namespace fl::intake
