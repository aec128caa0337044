// One finished feeding of the installation, and the contract between a
// feeding source (the PLC handshake, the test-mode generator) and the handler
// that delivers it. Neither side includes the other; both include this.
#ifndef FEEDING_LOGGER_FEEDING_LOG_FEEDING_H_
#define FEEDING_LOGGER_FEEDING_LOG_FEEDING_H_

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace fl::feeding {

// Passed by value; nobody changes a record after it is built.
struct LogFeeding {
  int32_t amount = 0;         // must be > 0
  int32_t liquid_volume = 0;  // 0 when not read
  std::string destination_name;
  std::string source_name;  // empty when not read
  std::string feeder_name;
  int16_t material_id = 0;

  bool operator==(const LogFeeding&) const = default;
};

// "{amount liquid_volume destination_name source_name feeder_name
// material_id}", texts unquoted: {0 0 R1  Feeder1 7}.
std::string ToText(const LogFeeding& feeding);

struct TakenFeeding;

// Takes one feeding, whose point gets the time the feeding was taken;
// success means delivered or buffered, an error means the feeding is not
// dealt with (the handler has logged why). A source never calls it twice at
// once.
using FeedingHandler = std::function<Status(const TakenFeeding&)>;

}  // namespace fl::feeding

#endif  // FEEDING_LOGGER_FEEDING_LOG_FEEDING_H_
