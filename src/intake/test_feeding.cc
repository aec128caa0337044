#include "intake/test_feeding.h"

#include <array>
#include <string>

namespace fl::intake {

LogFeeding TestFeedingGenerator::Next() {
  static const std::array<std::string, 5> kFeeders = {"Feeder1", "Feeder2", "Feeder3", "Feeder4",
                                                      "Feeder5"};
  static const std::array<std::string, 3> kDestinations = {"R1", "R2", "R3"};
  std::uniform_int_distribution<size_t> feeder(0, kFeeders.size() - 1);
  std::uniform_int_distribution<size_t> destination(0, kDestinations.size() - 1);
  std::uniform_int_distribution<int32_t> amount(0, 99);
  LogFeeding f;
  f.FeederName = kFeeders[feeder(rng_)];
  f.DestinationName = kDestinations[destination(rng_)];
  f.Amount = amount(rng_) + 1;
  f.MaterialId = 42;
  return f;
}

}  // namespace fl::intake
