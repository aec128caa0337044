#include "common/backoff.h"

#include <algorithm>

namespace fl {

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max, double jitter,
                 uint64_t seed)
    : first_(first), max_(max), jitter_(jitter), step_(first), rng_(seed) {}

std::chrono::milliseconds Backoff::Next() {
  const std::chrono::milliseconds pause = Spread(step_);
  step_ = std::min(step_ * 2, max_);
  return pause;
}

std::chrono::milliseconds Backoff::Spread(std::chrono::milliseconds pause) {
  if (jitter_ == 0) return pause;
  std::uniform_real_distribution<double> spread(1 - jitter_, 1 + jitter_);
  return std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(pause.count()) * spread(rng_)));
}

}  // namespace fl
