// The door through which a feeding source takes feedings: open while the
// source runs; a stop closes it and waits for the feeding inside to leave.
//
// Thread-safe: the source's thread enters and leaves, the owner closes.
#ifndef FEEDING_LOGGER_INTAKE_FEEDING_GATE_H_
#define FEEDING_LOGGER_INTAKE_FEEDING_GATE_H_

#include <chrono>
#include <functional>

#include "common/mutex.h"
#include "feeding/feeding_road.h"

namespace fl::intake {

class FeedingGate {
 public:
  // Before a feeding is taken: true, and the feeding is inside, while the gate
  // is open; false once Close began. One feeding at a time.
  bool Enter() LOCKS_EXCLUDED(mu_);
  // The feeding taken with Enter has ended.
  void Leave() LOCKS_EXCLUDED(mu_);
  // False once Close began.
  bool open() const LOCKS_EXCLUDED(mu_);
  // Waits `pause` or until Close began; false in the second case.
  bool Pause(std::chrono::milliseconds pause) LOCKS_EXCLUDED(mu_);
  // Closes the gate and waits for the feeding inside to leave, hurrying it
  // as `hurry` says (each cut once, when the feeding is still inside then).
  // Idempotent.
  void Close(const feeding::StopHurry& hurry) LOCKS_EXCLUDED(mu_);

 private:
  mutable Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = true;
  bool inside_ GUARDED_BY(mu_) = false;
};

}  // namespace fl::intake

#endif  // FEEDING_LOGGER_INTAKE_FEEDING_GATE_H_
