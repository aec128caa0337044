// Runs a test in a fixed local time zone and restores the previous one.
#ifndef FEEDING_LOGGER_TESTS_LOG_TZ_SCOPE_H_
#define FEEDING_LOGGER_TESTS_LOG_TZ_SCOPE_H_

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace fl::log {

// Central European time as a POSIX rule, so no zone database is needed:
// +0100 in winter, +0200 from the last Sunday of March to the last of October.
inline constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

class TzScope {
 public:
  explicit TzScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace fl::log

#endif  // FEEDING_LOGGER_TESTS_LOG_TZ_SCOPE_H_
