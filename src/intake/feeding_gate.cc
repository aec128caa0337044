#include "intake/feeding_gate.h"

namespace fl::intake {

bool FeedingGate::Enter() {
  MutexLock lock(&mu_);
  if (!open_) return false;
  inside_ = true;
  return true;
}

void FeedingGate::Leave() {
  {
    MutexLock lock(&mu_);
    inside_ = false;
  }
  cv_.SignalAll();
}

bool FeedingGate::open() const {
  MutexLock lock(&mu_);
  return open_;
}

bool FeedingGate::Pause(std::chrono::milliseconds pause) {
  MutexLock lock(&mu_);
  return !cv_.WaitFor(&mu_, pause, [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !open_; });
}

void FeedingGate::Close(const feeding::StopHurry& hurry) {
  const auto began = std::chrono::steady_clock::now();
  MutexLock lock(&mu_);
  open_ = false;
  cv_.SignalAll();
  auto left = [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !inside_; };
  for (const auto& [after, cut] : {std::pair{hurry.cloud_after, &hurry.cut_cloud},
                                   std::pair{hurry.plc_after, &hurry.cut_plc}}) {
    if (!*cut) continue;
    if (cv_.WaitUntil(&mu_, began + after, left)) return;
    mu_.Unlock();
    (*cut)();
    mu_.Lock();
  }
  cv_.Wait(&mu_, left);
}

}  // namespace fl::intake
