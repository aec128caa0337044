// A feeding as its source took it, and the journal in which the PLC
// handshake keeps the one feeding it has taken and not yet answered.
//
// The time a feeding was taken is the time of its point. A feeding that is
// handed on again after the process ended in the middle of its handshake (a
// crash, a power cut, a stop that could not reach the PLC) keeps the time it
// was first taken with, so that the cloud gets the same point again, never a
// second one.
#ifndef FEEDING_LOGGER_FEEDING_TAKEN_FEEDING_H_
#define FEEDING_LOGGER_FEEDING_TAKEN_FEEDING_H_

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time_text.h"
#include "feeding/log_feeding.h"

namespace fl::feeding {

struct TakenFeeding {
  LogFeeding feeding;
  SystemTime taken_at;

  bool operator==(const TakenFeeding&) const = default;
};

// A compact JSON object of the record's fields and the time in nanoseconds
// since the Unix epoch; Decode reads it back exactly.
std::string EncodeTakenFeeding(const TakenFeeding& taken);
Result<TakenFeeding> DecodeTakenFeeding(std::string_view text);

// Durable keeping of the one taken, unanswered feeding. Used by the feeding
// source's task only.
class FeedingJournal {
 public:
  virtual ~FeedingJournal() = default;
  // Keeps `taken` in place of what was kept; once this succeeds it survives
  // a crash or a power cut.
  virtual Status Keep(const TakenFeeding& taken) = 0;
  // What is kept, if anything.
  virtual Result<std::optional<TakenFeeding>> Kept() = 0;
  // Forgets what is kept (nothing kept is no error); once this succeeds the
  // feeding does not come back after a crash or a power cut.
  virtual Status Forget() = 0;
};

}  // namespace fl::feeding

#endif  // FEEDING_LOGGER_FEEDING_TAKEN_FEEDING_H_
