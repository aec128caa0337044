// A feeding as its source took it, and its text in the feeding journal
// (feeding_road.h).
//
// The time a feeding was taken is the time of its point. A feeding that is
// handed on again after the process ended in the middle of its handshake (a
// crash, a power cut, a stop that could not reach the PLC) keeps the time it
// was first taken with, and the substrate name its point was first built
// with, so that the cloud gets the same point again, never a second one.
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
  // The substrate name of its point once the point was built; empty before.
  std::string substrate_name;

  bool operator==(const TakenFeeding&) const = default;
  // The same feeding taken at the same time, whether named yet or not.
  bool SameTaking(const TakenFeeding& other) const {
    return feeding == other.feeding && taken_at == other.taken_at;
  }
};

// A compact JSON object of the record's fields, the time in nanoseconds
// since the Unix epoch and the substrate name when there is one; Decode reads
// it back exactly (a record without a substrate name has none).
std::string EncodeTakenFeeding(const TakenFeeding& taken);
Result<TakenFeeding> DecodeTakenFeeding(std::string_view text);

}  // namespace fl::feeding

#endif  // FEEDING_LOGGER_FEEDING_TAKEN_FEEDING_H_
