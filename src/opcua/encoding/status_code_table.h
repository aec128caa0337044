// The generated status code table behind status_code.h; only status_code.cc
// reads it.
#ifndef FEEDING_LOGGER_OPCUA_ENCODING_STATUS_CODE_TABLE_H_
#define FEEDING_LOGGER_OPCUA_ENCODING_STATUS_CODE_TABLE_H_

#include <cstddef>
#include <cstdint>

namespace fl::opcua {

struct StatusCodeEntry {
  uint16_t top;  // the code's upper 16 bits
  const char* name;
  const char* description;
};

// Sorted by `top`, without duplicates.
extern const StatusCodeEntry kStatusCodeTable[];
extern const size_t kStatusCodeTableSize;

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_ENCODING_STATUS_CODE_TABLE_H_
