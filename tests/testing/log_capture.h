// Records what the shared logger passes while a LogCapture is alive, so that
// tests can check exact log lines: their levels, messages, fields and the
// text the line formatter makes of them. One capture at a time; it sees every
// entry at the logger's level or above.
#ifndef FEEDING_LOGGER_TESTS_TESTING_LOG_CAPTURE_H_
#define FEEDING_LOGGER_TESTS_TESTING_LOG_CAPTURE_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/logger.h"

namespace fl::testing {

struct LoggedLine {
  log::Level level;
  std::string message;
  bool api;  // carries message=Tarvo-API

  bool operator==(const LoggedLine&) const = default;
};

class LogCapture {
 public:
  // With `level`, the logger passes that level and above while the capture
  // lives (and info again afterwards).
  explicit LogCapture(std::optional<log::Level> level = std::nullopt);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<log::Entry> Entries() const;
  std::vector<LoggedLine> Lines() const;
  std::vector<std::pair<log::Level, std::string>> LevelsAndMessages() const;
  std::vector<std::string> Messages() const;
  // The messages in order, each prefixed by its level and "api " when it
  // carries the Tarvo-API field: "info api Error creating request: ...".
  std::vector<std::string> Texts() const;
  // Lines whose message starts with `prefix`.
  std::vector<LoggedLine> StartingWith(std::string_view prefix) const;
  // The entries as the service's log file would hold them (the text form
  // with RFC 3339 time stamps), one line each.
  std::string FormattedText() const;

 private:
  const bool level_set_;
};

}  // namespace fl::testing

#endif  // FEEDING_LOGGER_TESTS_TESTING_LOG_CAPTURE_H_
