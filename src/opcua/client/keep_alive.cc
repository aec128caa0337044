#include "opcua/client/keep_alive.h"

namespace fl::opcua {

KeepAlive::KeepAlive(std::chrono::milliseconds interval, std::function<Status()> probe,
                     std::function<void(const Error&)> on_failure)
    : interval_(interval),
      probe_(std::move(probe)),
      on_failure_(std::move(on_failure)),
      thread_([this] { Run(); }) {}

KeepAlive::~KeepAlive() { Stop(); }

void KeepAlive::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void KeepAlive::Run() {
  auto next = std::chrono::steady_clock::now() + interval_;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (cv_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    Status status = probe_();
    if (!status.ok()) {
      on_failure_(status.error());
      return;
    }
    next += interval_;
  }
}

}  // namespace fl::opcua
