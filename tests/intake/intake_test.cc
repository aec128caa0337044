#include <gtest/gtest.h>

#include <set>

#include "intake/log_feeding.h"
#include "intake/test_feeding.h"

namespace fl::intake {
namespace {

TEST(LogFeedingText, Table) {
  EXPECT_EQ(ToText({0, 0, "R1", "", "Feeder1", 7}), "{0 0 R1  Feeder1 7}");
  EXPECT_EQ(ToText({55, 3, "R2", "S1", "Feeder4", 42}), "{55 3 R2 S1 Feeder4 42}");
  EXPECT_EQ(ToText({-5, -1, "", "", "", -3}), "{-5 -1    -3}");
}

TEST(TestFeedingGenerator, ChoicesStayInRangeAndCoverAllValues) {
  TestFeedingGenerator gen(12345);
  std::set<std::string> feeders, destinations;
  std::set<int32_t> amounts;
  for (int i = 0; i < 5000; ++i) {
    LogFeeding f = gen.Next();
    EXPECT_GE(f.Amount, 1);
    EXPECT_LE(f.Amount, 100);
    EXPECT_EQ(f.MaterialId, 42);
    EXPECT_EQ(f.SourceName, "");
    EXPECT_EQ(f.LiquidVolume, 0);
    feeders.insert(f.FeederName);
    destinations.insert(f.DestinationName);
    amounts.insert(f.Amount);
  }
  EXPECT_EQ(feeders, (std::set<std::string>{"Feeder1", "Feeder2", "Feeder3", "Feeder4", "Feeder5"}));
  EXPECT_EQ(destinations, (std::set<std::string>{"R1", "R2", "R3"}));
  EXPECT_EQ(amounts.size(), 100u);
}

}  // namespace
}  // namespace fl::intake
