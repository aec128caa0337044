// One finished feeding of the installation, as the PLC's data block tells
// it (feeding_road.h: the contracts it travels by).
#ifndef FEEDING_LOGGER_FEEDING_LOG_FEEDING_H_
#define FEEDING_LOGGER_FEEDING_LOG_FEEDING_H_

#include <cstdint>
#include <string>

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

}  // namespace fl::feeding

#endif  // FEEDING_LOGGER_FEEDING_LOG_FEEDING_H_
