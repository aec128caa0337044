// What the service's owner needs of a feeding source (the PLC handshake, the
// test-mode generator): start it, and stop it so that the feeding in progress
// ends with its answer and no new one is taken.
#ifndef FEEDING_LOGGER_INTAKE_FEEDING_SOURCE_H_
#define FEEDING_LOGGER_INTAKE_FEEDING_SOURCE_H_

#include <chrono>
#include <functional>

#include "common/error.h"

namespace fl::intake {

class FeedingSource {
 public:
  virtual ~FeedingSource() = default;

  // Begins handing feedings to the handler; returns once the source runs. An
  // error means it could not start (the owner stops the service). Once.
  virtual Status Start() = 0;

  // Takes no new feeding and waits until the one in progress, if any, has
  // ended with its answer. When that takes longer than `patience`, calls
  // `hurry` once (the owner cuts slow cloud requests short, so the point goes
  // into the point buffer) and waits on. The handler is not called again
  // afterwards. Idempotent; not to be called from the handler.
  virtual void Stop(std::chrono::milliseconds patience, const std::function<void()>& hurry) = 0;
};

}  // namespace fl::intake

#endif  // FEEDING_LOGGER_INTAKE_FEEDING_SOURCE_H_
