// The text line form of the leveled logger:
//   time="<stamp>" level=<level> msg=<message> <key>=<value> ...\n
// Fields follow msg in byte order of their keys. A value made only of ASCII
// letters, digits and - . _ / @ ^ + is written bare, an empty value as nothing,
// anything else quoted with Go-style escapes (see QuoteValue).
#ifndef FEEDING_LOGGER_LOG_TEXT_FORMATTER_H_
#define FEEDING_LOGGER_LOG_TEXT_FORMATTER_H_

#include <string>
#include <string_view>

#include "log/logger.h"

namespace fl::log {

enum class TimeLayout {
  kRfc3339,   // 2024-05-14T10:00:00+02:00, the logger's initial form
  kRfc1123Z,  // Tue, 14 May 2024 10:00:00 +0200, after set-up
};

class TextFormatter : public Formatter {
 public:
  explicit TextFormatter(TimeLayout layout) : layout_(layout) {}
  std::string Format(const Entry& entry) const override;

 private:
  TimeLayout layout_;
};

// Appends `value` as the formatter writes it after an equals sign.
void AppendValue(std::string& out, std::string_view value);

// Double-quoted with backslash escapes: \" \\ \a \b \f \n \r \t \v, \xNN for
// other control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for other
// non-printable characters; printable non-ASCII stays as it is.
std::string QuoteValue(std::string_view value);

}  // namespace fl::log

#endif  // FEEDING_LOGGER_LOG_TEXT_FORMATTER_H_
