/*
 * Feeds hand-made HTTP answers into a fresh RateLimits and asks whether events of the category
 * "error" are held back at chosen instants. The table covers the Retry-After header, the
 * x-sentry-rate-limits header and which of them counts when both are present; a second test covers
 * two answers in a row. The time is passed in as an argument, so the tests neither sleep nor read
 * the clock.
 */
#include "log/rate_limits.h"

#include <gtest/gtest.h>

#include <optional>

namespace fl::log {
namespace {

using std::chrono::seconds;

TEST(RateLimitsTest, HonoursRetryAfterAndSentryRateLimits) {
  // Keep this in step with the Retry-After date in the table, which lies 30 s later; moving one
  // alone changes the expected span.
  const SystemTime now = SystemTime(seconds(1715673600));  // Tue, 14 May 2024 08:00:00 GMT
  const struct {
    const char* what;
    int status;
    net::Headers headers;
    std::optional<seconds> error_limited_for;  // nullopt: events not limited
  } cases[] = {
      {"plain success", 200, {}, std::nullopt},
      {"429 without headers waits 60 s", 429, {}, seconds(60)},
      {"429 with Retry-After seconds", 429, {{"retry-after", "5"}}, seconds(5)},
      {"429 with Retry-After date",
       429,
       {{"retry-after", "Tue, 14 May 2024 08:00:30 GMT"}},
       seconds(30)},
      {"429 with unreadable Retry-After", 429, {{"retry-after", "soon"}}, seconds(60)},
      {"Retry-After without 429 is ignored", 503, {{"retry-after", "5"}}, std::nullopt},
      {"limit on errors", 200, {{"x-sentry-rate-limits", "120:error:project"}}, seconds(120)},
      {"limit on all categories", 200, {{"x-sentry-rate-limits", "30::organization"}}, seconds(30)},
      {"limit on another category",
       200,
       {{"x-sentry-rate-limits", "120:transaction:key"}},
       std::nullopt},
      {"several groups and categories",
       429,
       {{"x-sentry-rate-limits", "60:transaction;error:key:quota, 2:session:project"}},
       seconds(60)},
      {"rate-limit header wins over Retry-After",
       429,
       {{"x-sentry-rate-limits", "10:transaction:key"}, {"retry-after", "100"}},
       std::nullopt},
      {"malformed groups are skipped",
       200,
       {{"x-sentry-rate-limits", "abc:error:key, -5:error:key, 7:error:key"}},
       seconds(7)},
      {"very long limits are capped at a day", 429, {{"retry-after", "99999999"}}, seconds(86400)},
  };
  for (const auto& c : cases) {
    RateLimits limits;
    net::HttpResponse response;
    response.status_code = c.status;
    response.headers = c.headers;
    limits.Update(response, now);
    if (c.error_limited_for) {
      // The two checks pin the end to the second: with 60 s, the category is limited at now + 59 s
      // and free at now + 60 s.
      EXPECT_TRUE(limits.IsLimited("error", now + *c.error_limited_for - seconds(1))) << c.what;
      EXPECT_FALSE(limits.IsLimited("error", now + *c.error_limited_for)) << c.what;
    } else {
      EXPECT_FALSE(limits.IsLimited("error", now)) << c.what;
    }
  }
}

TEST(RateLimitsTest, ALaterShorterLimitDoesNotShortenALongerOne) {
  const SystemTime now = SystemTime(seconds(1715673600));
  RateLimits limits;
  net::HttpResponse response;
  response.status_code = 429;
  response.headers = {{"retry-after", "100"}};
  limits.Update(response, now);
  response.headers = {{"retry-after", "1"}};
  limits.Update(response, now);
  // The second answer alone would end the limit at now + 1 s; this holds because the later end,
  // now + 100 s, is kept.
  EXPECT_TRUE(limits.IsLimited("error", now + seconds(99)));
}

}  // namespace
}  // namespace fl::log
