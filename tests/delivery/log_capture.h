// Records what the shared logger writes while a LogCapture is alive, so tests
// can check log lines by level, message and the Tarvo-API field.
#ifndef FEEDING_LOGGER_TESTS_DELIVERY_LOG_CAPTURE_H_
#define FEEDING_LOGGER_TESTS_DELIVERY_LOG_CAPTURE_H_

#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace fl::delivery {

struct LoggedLine {
  fl::log::Level level;
  std::string message;
  bool api;  // carries message=Tarvo-API

  bool operator==(const LoggedLine&) const = default;
};

// One capture at a time; it sees every entry at the logger's level or above.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedLine> Lines() const;
  // The messages in order, each prefixed by its level and "api " when it
  // carries the Tarvo-API field: "info api Error creating request: ...".
  std::vector<std::string> Texts() const;
  // Lines whose message starts with `prefix`.
  std::vector<LoggedLine> StartingWith(std::string_view prefix) const;
};

}  // namespace fl::delivery

#endif  // FEEDING_LOGGER_TESTS_DELIVERY_LOG_CAPTURE_H_
