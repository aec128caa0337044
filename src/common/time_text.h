// Time stamps as the system writes them. All functions take a point in time and
// format it in the process's local zone unless the name says UTC.
#ifndef FEEDING_LOGGER_COMMON_TIME_TEXT_H_
#define FEEDING_LOGGER_COMMON_TIME_TEXT_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace fl {

using SystemTime = std::chrono::system_clock::time_point;

// "2024/05/14 10:00:00" (local): plain line loggers.
std::string LocalSlashDateTime(SystemTime t);

// "2024-05-14T10:00:00+02:00" (local; "Z" for a zero offset): RFC 3339.
std::string LocalRfc3339(SystemTime t);

// "Tue, 14 May 2024 10:00:00 +0200" (local): RFC 1123 with numeric zone.
std::string LocalRfc1123Z(SystemTime t);

// "2024-05-01T12:34:56Z" (UTC, whole seconds).
std::string UtcRfc3339Seconds(SystemTime t);

// The time that UtcRfc3339Seconds wrote as `text`; nothing for another text.
std::optional<SystemTime> ParseUtcRfc3339Seconds(std::string_view text);

}  // namespace fl

#endif  // FEEDING_LOGGER_COMMON_TIME_TEXT_H_
