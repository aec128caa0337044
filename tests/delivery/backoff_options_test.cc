// The back-off of the backlog's tries: near 30 s at first, doubling to 5 min,
// each pause spread over ±20 % of its step, back to the start after a
// success; and what that makes of an hours-long outage.
#include "delivery/backoff_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

namespace fl::delivery {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(BacklogBackoff, PausesDoubleUpToTheCapEachSpreadAroundItsStep) {
  Backoff backoff = BacklogBackoff(BackoffOptions{}, /*seed=*/1);
  const seconds steps[] = {seconds(30),  seconds(60),  seconds(120), seconds(240),
                           seconds(300), seconds(300), seconds(300)};
  for (seconds step : steps) {
    milliseconds pause = backoff.Next();
    EXPECT_GE(pause, step * 8 / 10) << step.count();
    EXPECT_LE(pause, step * 12 / 10) << step.count();
  }
  backoff.Reset();
  milliseconds first = backoff.Next();
  EXPECT_GE(first, seconds(24));
  EXPECT_LE(first, seconds(36));
}

// Gateways that lost the cloud together do not come back in step: their
// first pauses differ.
TEST(BacklogBackoff, GatewaysSpreadTheirTries) {
  std::set<milliseconds::rep> firsts;
  for (uint64_t seed = 0; seed < 20; ++seed) firsts.insert(BacklogBackoff({}, seed).Next().count());
  EXPECT_GT(firsts.size(), 15u);
}

// An outage of three hours, counted on the back-off's own pauses: about 15
// tries in the first hour (30 s, 1, 2, 4 min, then every 5 min), about 12 in
// each later one.
TEST(BacklogBackoff, TriesPerHourOfALongOutage) {
  for (uint64_t seed = 0; seed < 10; ++seed) {
    Backoff backoff = BacklogBackoff({}, seed);
    int tries_per_hour[3] = {0, 0, 0};
    for (milliseconds at = backoff.Next(); at < minutes(180); at += backoff.Next()) {
      ++tries_per_hour[at / minutes(60)];
    }
    EXPECT_GE(tries_per_hour[0], 13) << seed;
    EXPECT_LE(tries_per_hour[0], 17) << seed;
    for (int hour : {1, 2}) {
      EXPECT_GE(tries_per_hour[hour], 10) << seed;
      EXPECT_LE(tries_per_hour[hour], 15) << seed;
    }
  }
}

// The optional setting backlog_time_scale shortens every pause and bound of
// the backlog by its factor (the request's bound not below 1 s); anything
// but a number from 0.001 to 1 is refused by name.
TEST(BackoffFromTimeScale, ScalesEveryPauseOrNamesTheSetting) {
  const struct {
    const char* text;
    double scale;  // 0: refused
  } cases[] = {
      {"", 1},     {" 1 ", 1},    {"0.5", 0.5}, {"0.01", 0.01}, {"1e-3", 0.001},
      {"0", 0},    {"0.0009", 0}, {"1.5", 0},   {"-0.1", 0},    {"nan", 0},
      {"0,01", 0}, {"fast", 0},   {"0.1s", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<BackoffOptions> options = BackoffFromTimeScale(c.text);
    if (c.scale == 0) {
      ASSERT_FALSE(options.ok());
      EXPECT_EQ(options.error().message(), std::string("backlog_time_scale: '") +
                                               std::string(c.text) +
                                               "' is not a number from 0.001 to 1");
      continue;
    }
    ASSERT_TRUE(options.ok()) << options.error().message();
    const BackoffOptions defaults;
    const auto scaled = [&](milliseconds d) {
      return milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) * c.scale + 0.5));
    };
    EXPECT_EQ(options->first, scaled(defaults.first));
    EXPECT_EQ(options->max, scaled(defaults.max));
    EXPECT_EQ(options->pace, scaled(defaults.pace));
    EXPECT_EQ(options->refused_point_max, scaled(defaults.refused_point_max));
    EXPECT_EQ(options->refusal_lasts, scaled(defaults.refusal_lasts));
    EXPECT_EQ(options->set_aside_retry, scaled(defaults.set_aside_retry));
    EXPECT_EQ(options->regrow_after, scaled(defaults.regrow_after));
    EXPECT_EQ(options->refusals_to_set_aside, defaults.refusals_to_set_aside);
    if (c.scale == 1) {
      EXPECT_FALSE(options->upload_timeout.has_value());
    } else {
      EXPECT_EQ(options->upload_timeout, std::max(scaled(seconds(60)), milliseconds(1000)));
    }
  }
}

}  // namespace
}  // namespace fl::delivery
