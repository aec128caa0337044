#include "log/rate_limits.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include "common/strings.h"

namespace fl::log {
namespace {

constexpr std::chrono::seconds kDefaultRetryAfter{60};
constexpr std::chrono::hours kLongestLimit{24};

// A whole or fractional number of seconds, capped at kLongestLimit.
std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view s) {
  s = Trim(s);
  if (s.empty() || s.size() > 16) return std::nullopt;
  double v = 0;
  try {
    size_t used = 0;
    v = std::stod(std::string(s), &used);
    if (used != s.size()) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  if (!(v >= 0)) return std::nullopt;
  constexpr auto kCap = std::chrono::duration_cast<std::chrono::milliseconds>(kLongestLimit);
  if (v * 1000 > static_cast<double>(kCap.count())) return kCap;
  return std::chrono::milliseconds(static_cast<int64_t>(v * 1000));
}

// An HTTP date (RFC 9110 IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<SystemTime> ParseHttpDate(std::string_view s) {
  std::tm tm{};
  std::string text(Trim(s));
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

void RateLimits::Extend(const std::string& category, SystemTime until) {
  auto [it, inserted] = until_.emplace(category, until);
  if (!inserted && it->second < until) it->second = until;
}

void RateLimits::Update(const net::HttpResponse& response, SystemTime now) {
  std::string header = response.Header("x-sentry-rate-limits");
  if (!header.empty()) {
    for (const std::string& group : Split(header, ',')) {
      std::vector<std::string> parts = Split(group, ':');
      std::optional<std::chrono::milliseconds> delay = ParseSeconds(parts[0]);
      if (!delay) continue;
      std::string_view categories = parts.size() > 1 ? Trim(parts[1]) : std::string_view();
      if (categories.empty()) {
        Extend("", now + *delay);
        continue;
      }
      for (const std::string& category : Split(categories, ';')) {
        std::string_view c = Trim(category);
        if (!c.empty()) Extend(std::string(c), now + *delay);
      }
    }
    return;
  }
  if (response.status_code != 429) return;
  std::string retry_after = response.Header("retry-after");
  if (std::optional<std::chrono::milliseconds> delay = ParseSeconds(retry_after)) {
    Extend("", now + *delay);
  } else if (std::optional<SystemTime> date = ParseHttpDate(retry_after)) {
    Extend("", std::min(*date, now + kLongestLimit));
  } else {
    Extend("", now + kDefaultRetryAfter);
  }
}

bool RateLimits::IsLimited(std::string_view category, SystemTime now) const {
  for (const std::string& key : {std::string(), std::string(category)}) {
    auto it = until_.find(key);
    if (it != until_.end() && now < it->second) return true;
  }
  return false;
}

}  // namespace fl::log
