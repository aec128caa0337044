/*
 * A one-way flag under a mutex: Cancel sets it and wakes the waiters, and Wait tests it before
 * sleeping, so a Wait begun after Cancel returns at once.
 */
#include "opcua/client/context.h"

namespace fl::opcua {

std::shared_ptr<Context> Context::Background() {
  static const std::shared_ptr<Context> background = std::make_shared<Context>();
  return background;
}

void Context::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  done_ = true;
  cv_.notify_all();
}

bool Context::done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

}  // namespace fl::opcua
