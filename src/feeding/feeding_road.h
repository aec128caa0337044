// The three contracts of the feeding road, the way a feeding goes from the
// PLC (or the test generator) to the cloud:
//
//   FeedingSource   takes feedings (intake/: the PLC handshake, the test
//                   generator); the service starts and stops it;
//   FeedingHandler  delivers each one (delivery/feeding_delivery.h); the
//                   source calls it and answers the PLC by its outcome;
//   FeedingJournal  keeps the one feeding the PLC handshake has taken and not
//                   yet answered, durably (store/feeding_journal.h), so that
//                   a crash in the middle of a handshake sends the same point
//                   again, never a second one.
//
// No side includes another: each includes this header, and the service
// (app/service.h) wires them.
#ifndef FEEDING_LOGGER_FEEDING_FEEDING_ROAD_H_
#define FEEDING_LOGGER_FEEDING_FEEDING_ROAD_H_

#include <chrono>
#include <functional>
#include <optional>

#include "common/error.h"
#include "feeding/taken_feeding.h"

namespace fl::feeding {

// Takes one feeding, whose point gets the time the feeding was taken;
// success means delivered or buffered, an error means the feeding is not
// dealt with (the handler has logged why). A source never calls it twice at
// once.
using FeedingHandler = std::function<Status(const TakenFeeding&)>;

// How a stop hurries the feeding in progress when it takes long. After
// `cloud_after`, `cut_cloud` (the owner cuts slow cloud requests short: the
// point goes into the point buffer, and the PLC still gets its answer); after
// `plc_after`, `cut_plc` (the owner cuts the PLC link short: the answer
// stays unwritten, and the feeding is kept for the next start). An empty one
// is not called.
struct StopHurry {
  std::chrono::milliseconds cloud_after{0};
  std::function<void()> cut_cloud;
  std::chrono::milliseconds plc_after{0};
  std::function<void()> cut_plc;
};

// What the service needs of a feeding source: start it, and stop it so that
// the feeding in progress ends with its answer and no new one is taken.
class FeedingSource {
 public:
  virtual ~FeedingSource() = default;

  // Begins handing feedings to the handler; returns once the source runs. An
  // error means it could not start (the owner stops the service). Once.
  virtual Status Start() = 0;

  // Takes no new feeding and waits until the one in progress, if any, has
  // ended with its answer, hurrying it as `hurry` says. The handler is not
  // called again afterwards. Idempotent; not to be called from the handler.
  virtual void Stop(const StopHurry& hurry) = 0;
};

// Durable keeping of the one taken, unanswered feeding. Used by the feeding
// source's thread only.
class FeedingJournal {
 public:
  virtual ~FeedingJournal() = default;
  // Keeps `taken` in place of what was kept (the handshake, once it has
  // taken a feeding; the delivery again once it has named its substrate);
  // once this succeeds it survives a crash or a power cut.
  virtual Status Keep(const TakenFeeding& taken) = 0;
  // What is kept, if anything.
  virtual Result<std::optional<TakenFeeding>> Kept() = 0;
  // Forgets what is kept (nothing kept is no error); once this succeeds the
  // feeding does not come back after a crash or a power cut.
  virtual Status Forget() = 0;
};

}  // namespace fl::feeding

#endif  // FEEDING_LOGGER_FEEDING_FEEDING_ROAD_H_
