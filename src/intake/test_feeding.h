// Random feedings for test mode: the feeding source when no PLC is attached.
#ifndef FEEDING_LOGGER_INTAKE_TEST_FEEDING_H_
#define FEEDING_LOGGER_INTAKE_TEST_FEEDING_H_

#include <cstdint>
#include <random>

#include "feeding/log_feeding.h"

namespace fl::intake {

// Makes records with a feeder among Feeder1..Feeder5, a destination among
// R1..R3 and an amount in 1..100, each chosen uniformly; MaterialId 42, no
// source, no liquid volume. Not thread-safe; one task owns it.
class TestFeedingGenerator {
 public:
  explicit TestFeedingGenerator(uint64_t seed) : rng_(seed) {}
  feeding::LogFeeding Next();

 private:
  std::mt19937_64 rng_;
};

// Hands a generated feeding to `handler` every 5 s, the first at once, and
// logs a handler error at info level. Holds the calling task for the life of
// the process.
[[noreturn]] void RunTestFeedings(const feeding::FeedingHandler& handler);

}  // namespace fl::intake

#endif  // FEEDING_LOGGER_INTAKE_TEST_FEEDING_H_
