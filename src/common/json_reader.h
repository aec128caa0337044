// Reading JSON texts that come from the cloud or from the point buffer. Bytes
// that do not form valid UTF-8 are read as U+FFFD, as the writer treats them.
#ifndef FEEDING_LOGGER_COMMON_JSON_READER_H_
#define FEEDING_LOGGER_COMMON_JSON_READER_H_

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/error.h"
#include "common/strings.h"
#include "common/utf8.h"

namespace fl {

// The whole text as one JSON value. `Json` is nlohmann::json (objects sorted
// by key) or nlohmann::ordered_json (members in document order).
template <typename Json>
Result<Json> ReadJson(std::string_view text) {
  try {
    return Json::parse(ToValidUtf8(text));
  } catch (const nlohmann::json::exception& e) {
    return Error(StrCat("invalid JSON: ", e.what()));
  }
}

}  // namespace fl

#endif  // FEEDING_LOGGER_COMMON_JSON_READER_H_
