#include "common/backoff.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

using std::chrono::milliseconds;

// Without a jitter the pauses are exact: doubling to the cap, back to the
// first after Reset.
TEST(BackoffTest, ExactWithoutJitter) {
  Backoff backoff(milliseconds(500), milliseconds(5000));
  for (int expected : {500, 1000, 2000, 4000, 5000, 5000}) {
    EXPECT_EQ(backoff.Next(), milliseconds(expected));
  }
  EXPECT_EQ(backoff.Spread(milliseconds(700)), milliseconds(700));
  backoff.Reset();
  EXPECT_EQ(backoff.Next(), milliseconds(500));
}

TEST(BackoffTest, JitterSpreadsEachPauseAroundItsStep) {
  Backoff backoff(milliseconds(1000), milliseconds(8000), 0.25, /*seed=*/3);
  bool differs = false;
  for (int step : {1000, 2000, 4000, 8000, 8000}) {
    const milliseconds pause = backoff.Next();
    EXPECT_GE(pause, milliseconds(step * 3 / 4)) << step;
    EXPECT_LE(pause, milliseconds(step * 5 / 4)) << step;
    differs = differs || pause != milliseconds(step);
  }
  EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace fl
