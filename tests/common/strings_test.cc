/*
 * Pins ParseInteger to strict reading: the whole text must be a number that fits the type, or the
 * result is empty.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace fl {
namespace {

TEST(ParseIntegerTest, WholeTextInRangeOrNothing) {
  EXPECT_EQ(ParseInteger<uint16_t>("0"), 0);
  EXPECT_EQ(ParseInteger<uint16_t>("65535"), 65535);
  EXPECT_EQ(ParseInteger<uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(ParseInteger<int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInteger<uint64_t>("ff", 16), 255u);
  EXPECT_EQ(ParseInteger<uint64_t>("17", 8), 15u);
  // 65536 is one past the 16-bit range; signs, blanks, prefixes and trailing text are refused, not
  // skipped.
  for (const char* bad : {"", "65536", "-1", "+1", " 1", "1 ", "1x", "0x10", "1.5"}) {
    EXPECT_EQ(ParseInteger<uint16_t>(bad), std::nullopt) << '"' << bad << '"';
  }
  // Base 8 has the digits 0 to 7.
  EXPECT_EQ(ParseInteger<uint64_t>("8", 8), std::nullopt);
}

}  // namespace
}  // namespace fl
