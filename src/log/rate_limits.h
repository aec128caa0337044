// The collector's rate-limit answers, kept per data category. Reports are
// events of the category "error"; a limit without categories covers all.
//
// After each answer Update() reads:
//   - X-Sentry-Rate-Limits (on any status): comma-separated groups
//     "<seconds>:<categories>:<scope>[:<reason>...]", categories separated by
//     ";" and empty for all; it takes precedence over Retry-After;
//   - otherwise, on status 429, Retry-After as seconds or an HTTP date; 60 s
//     for all categories when it is missing or unreadable.
// Not thread-safe: owned by the error-report client's sender thread.
#ifndef FEEDING_LOGGER_LOG_RATE_LIMITS_H_
#define FEEDING_LOGGER_LOG_RATE_LIMITS_H_

#include <map>
#include <string>
#include <string_view>

#include "common/time_text.h"
#include "net/http_client.h"

namespace fl::log {

class RateLimits {
 public:
  void Update(const net::HttpResponse& response, SystemTime now);

  // True while a limit on `category` (or on all categories) lasts.
  bool IsLimited(std::string_view category, SystemTime now) const;

 private:
  void Extend(const std::string& category, SystemTime until);

  std::map<std::string, SystemTime> until_;  // "" stands for all categories
};

}  // namespace fl::log

#endif  // FEEDING_LOGGER_LOG_RATE_LIMITS_H_
