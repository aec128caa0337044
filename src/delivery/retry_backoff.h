// The pause before the next try of the point buffer's backlog while the cloud
// does not take it: it starts near `first`, doubles after every failed try up
// to `max`, and each pause is spread at random over ±20 % of its step, so that
// many gateways that lost the cloud at the same moment do not all come back to
// it in the same second. A success resets it.
//
// Not thread-safe: its one owner (the backlog task) calls it.
#ifndef FEEDING_LOGGER_DELIVERY_RETRY_BACKOFF_H_
#define FEEDING_LOGGER_DELIVERY_RETRY_BACKOFF_H_

#include <chrono>
#include <cstdint>
#include <random>

namespace fl::delivery {

struct BackoffOptions {
  std::chrono::milliseconds first{30'000};
  std::chrono::milliseconds max{300'000};
};

class RetryBackoff {
 public:
  explicit RetryBackoff(BackoffOptions options, uint64_t seed = std::random_device{}());

  // The pause before the next try: the present step, spread over ±20 %. The
  // step then doubles, up to `max`.
  std::chrono::milliseconds Next();

  // Back to `first`.
  void Reset() { step_ = options_.first; }

 private:
  const BackoffOptions options_;
  std::chrono::milliseconds step_;
  std::mt19937_64 rng_;
};

}  // namespace fl::delivery

#endif  // FEEDING_LOGGER_DELIVERY_RETRY_BACKOFF_H_
