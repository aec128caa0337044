#include "delivery/retry_backoff.h"

#include <algorithm>

namespace fl::delivery {

RetryBackoff::RetryBackoff(BackoffOptions options, uint64_t seed)
    : options_(options), step_(options.first), rng_(seed) {}

std::chrono::milliseconds RetryBackoff::Next() {
  std::uniform_real_distribution<double> spread(0.8, 1.2);
  const auto pause = std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(step_.count()) * spread(rng_)));
  step_ = std::min(step_ * 2, options_.max);
  return pause;
}

}  // namespace fl::delivery
