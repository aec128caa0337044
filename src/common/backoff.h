// A pause that grows while what it separates keeps failing, the one rule of
// the service's back-offs (the PLC handshake's requests and looks, the
// backlog's tries): `first`, then twice the last up to `max`; Reset goes back
// to `first`. With a jitter j (0 <= j < 1) each pause is spread at random over
// ±j of its step, so that many gateways that lost a peer at the same moment
// do not all come back to it in the same second; without one the pauses are
// exact.
//
// Not thread-safe: one owner calls it.
#ifndef FEEDING_LOGGER_COMMON_BACKOFF_H_
#define FEEDING_LOGGER_COMMON_BACKOFF_H_

#include <chrono>
#include <cstdint>
#include <random>

namespace fl {

class Backoff {
 public:
  // `seed` feeds the jitter (tests pass a fixed one).
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max, double jitter = 0,
          uint64_t seed = 0);

  // The pause before the next try: the present step, spread by the jitter.
  // The step then doubles, up to `max`.
  std::chrono::milliseconds Next();

  // `pause` spread by the same jitter, from the same random source.
  std::chrono::milliseconds Spread(std::chrono::milliseconds pause);

  // Back to `first`.
  void Reset() { step_ = first_; }

 private:
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds max_;
  const double jitter_;
  std::chrono::milliseconds step_;
  std::mt19937_64 rng_;
};

}  // namespace fl

#endif  // FEEDING_LOGGER_COMMON_BACKOFF_H_
