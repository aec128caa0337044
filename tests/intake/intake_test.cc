#include <gtest/gtest.h>

#include <set>

#include "feeding/log_feeding.h"
#include "intake/test_feeding.h"

namespace fl::intake {
namespace {

using feeding::LogFeeding;

TEST(LogFeedingText, Table) {
  EXPECT_EQ(ToText(LogFeeding{0, 0, "R1", "", "Feeder1", 7}), "{0 0 R1  Feeder1 7}");
  EXPECT_EQ(ToText(LogFeeding{55, 3, "R2", "S1", "Feeder4", 42}), "{55 3 R2 S1 Feeder4 42}");
  EXPECT_EQ(ToText(LogFeeding{-5, -1, "", "", "", -3}), "{-5 -1    -3}");
}

TEST(TestFeedingGenerator, ChoicesStayInRangeAndCoverAllValues) {
  TestFeedingGenerator gen(12345);
  std::set<std::string> feeders, destinations;
  std::set<int32_t> amounts;
  for (int i = 0; i < 5000; ++i) {
    LogFeeding f = gen.Next();
    EXPECT_GE(f.amount, 1);
    EXPECT_LE(f.amount, 100);
    EXPECT_EQ(f.material_id, 42);
    EXPECT_EQ(f.source_name, "");
    EXPECT_EQ(f.liquid_volume, 0);
    feeders.insert(f.feeder_name);
    destinations.insert(f.destination_name);
    amounts.insert(f.amount);
  }
  EXPECT_EQ(feeders,
            (std::set<std::string>{"Feeder1", "Feeder2", "Feeder3", "Feeder4", "Feeder5"}));
  EXPECT_EQ(destinations, (std::set<std::string>{"R1", "R2", "R3"}));
  EXPECT_EQ(amounts.size(), 100u);
}

}  // namespace
}  // namespace fl::intake
