#include "common/time_text.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace fl {
namespace {

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Broken {
  std::tm tm{};
  long offset_seconds = 0;  // east of UTC
};

Broken Local(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  Broken b;
  localtime_r(&secs, &b.tm);
  b.offset_seconds = b.tm.tm_gmtoff;
  return b;
}

}  // namespace

std::string LocalSlashDateTime(SystemTime t) {
  Broken b = Local(t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", b.tm.tm_year + 1900,
                b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
  return buf;
}

std::string LocalRfc3339(SystemTime t) {
  Broken b = Local(t);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", b.tm.tm_year + 1900,
                        b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
  if (b.offset_seconds == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    long off = b.offset_seconds < 0 ? -b.offset_seconds : b.offset_seconds;
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", b.offset_seconds < 0 ? '-' : '+',
                  off / 3600, (off / 60) % 60);
  }
  return buf;
}

std::string LocalRfc1123Z(SystemTime t) {
  Broken b = Local(t);
  long off = b.offset_seconds < 0 ? -b.offset_seconds : b.offset_seconds;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kWeekdays[b.tm.tm_wday], b.tm.tm_mday, kMonths[b.tm.tm_mon], b.tm.tm_year + 1900,
                b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec, b.offset_seconds < 0 ? '-' : '+',
                off / 3600, (off / 60) % 60);
  return buf;
}

std::string UtcRfc3339Seconds(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<SystemTime> ParseUtcRfc3339Seconds(std::string_view text) {
  if (text.size() != 20) return std::nullopt;
  std::tm tm{};
  char end = 0;
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &end) != 7 ||
      end != 'Z') {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const std::time_t secs = timegm(&tm);
  if (secs == -1) return std::nullopt;
  SystemTime t = std::chrono::system_clock::from_time_t(secs);
  if (UtcRfc3339Seconds(t) != text) return std::nullopt;  // out of range fields
  return t;
}

}  // namespace fl
