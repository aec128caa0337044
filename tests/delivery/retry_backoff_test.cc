// The back-off of the backlog's tries: near 30 s at first, doubling to 5 min,
// each pause spread over ±20 % of its step, back to the start after a
// success; and what that makes of an hours-long outage.
#include "delivery/retry_backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace fl::delivery {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(RetryBackoff, PausesDoubleUpToTheCapEachSpreadAroundItsStep) {
  RetryBackoff backoff(BackoffOptions{}, /*seed=*/1);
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
TEST(RetryBackoff, GatewaysSpreadTheirTries) {
  std::set<milliseconds::rep> firsts;
  for (uint64_t seed = 0; seed < 20; ++seed) firsts.insert(RetryBackoff({}, seed).Next().count());
  EXPECT_GT(firsts.size(), 15u);
}

// An outage of three hours, counted on the back-off's own pauses: about 15
// tries in the first hour (30 s, 1, 2, 4 min, then every 5 min), about 12 in
// each later one.
TEST(RetryBackoff, TriesPerHourOfALongOutage) {
  for (uint64_t seed = 0; seed < 10; ++seed) {
    RetryBackoff backoff({}, seed);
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

}  // namespace
}  // namespace fl::delivery
