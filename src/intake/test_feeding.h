// Random feedings for test mode.
#ifndef FEEDING_LOGGER_INTAKE_TEST_FEEDING_H_
#define FEEDING_LOGGER_INTAKE_TEST_FEEDING_H_

#include <cstdint>
#include <random>

#include "intake/log_feeding.h"

namespace fl::intake {

// Makes records with a feeder among Feeder1..Feeder5, a destination among
// R1..R3 and an amount in 1..100, each chosen uniformly; MaterialId 42, no
// source, no liquid volume. Not thread-safe; the delivery task owns it.
class TestFeedingGenerator {
 public:
  explicit TestFeedingGenerator(uint64_t seed) : rng_(seed) {}
  LogFeeding Next();

 private:
  std::mt19937_64 rng_;
};

}  // namespace fl::intake

#endif  // FEEDING_LOGGER_INTAKE_TEST_FEEDING_H_
