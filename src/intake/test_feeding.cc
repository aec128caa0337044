#include "intake/test_feeding.h"

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "log/logger.h"

namespace fl::intake {

feeding::LogFeeding TestFeedingGenerator::Next() {
  static const std::array<std::string, 5> kFeeders = {"Feeder1", "Feeder2", "Feeder3", "Feeder4",
                                                      "Feeder5"};
  static const std::array<std::string, 3> kDestinations = {"R1", "R2", "R3"};
  std::uniform_int_distribution<size_t> feeder(0, kFeeders.size() - 1);
  std::uniform_int_distribution<size_t> destination(0, kDestinations.size() - 1);
  std::uniform_int_distribution<int32_t> amount(0, 99);
  feeding::LogFeeding f;
  f.feeder_name = kFeeders[feeder(rng_)];
  f.destination_name = kDestinations[destination(rng_)];
  f.amount = amount(rng_) + 1;
  f.material_id = 42;
  return f;
}

void RunTestFeedings(const feeding::FeedingHandler& handler) {
  TestFeedingGenerator generator(std::random_device{}());
  while (true) {
    Status s = handler(generator.Next());
    if (!s.ok()) log::Log().Info("Error handling generated test feeding point: " + s.message());
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
}

}  // namespace fl::intake
