// One finished feeding of the installation, and the delivery handler contract.
#ifndef FEEDING_LOGGER_INTAKE_LOG_FEEDING_H_
#define FEEDING_LOGGER_INTAKE_LOG_FEEDING_H_

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace fl::intake {

// Passed by value; nobody changes a record after it is built.
struct LogFeeding {
  int32_t Amount = 0;        // must be > 0
  int32_t LiquidVolume = 0;  // 0 when not read
  std::string DestinationName;
  std::string SourceName;  // empty when not read
  std::string FeederName;
  int16_t MaterialId = 0;

  bool operator==(const LogFeeding&) const = default;
};

// "{Amount LiquidVolume DestinationName SourceName FeederName MaterialId}",
// texts unquoted: {0 0 R1  Feeder1 7}.
std::string ToText(const LogFeeding& feeding);

// Takes one feeding; success means delivered or buffered, an error means the
// feeding is not dealt with (the handler has logged why). Never called twice at
// once.
using DeliveryHandler = std::function<Status(LogFeeding)>;

}  // namespace fl::intake

#endif  // FEEDING_LOGGER_INTAKE_LOG_FEEDING_H_
