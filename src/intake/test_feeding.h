// Random feedings for test mode: the feeding source when no PLC is attached.
#ifndef FEEDING_LOGGER_INTAKE_TEST_FEEDING_H_
#define FEEDING_LOGGER_INTAKE_TEST_FEEDING_H_

#include <cstdint>
#include <random>

#include "common/mutex.h"
#include "common/named_thread.h"
#include "feeding/feeding_road.h"
#include "feeding/log_feeding.h"
#include "intake/feeding_gate.h"

namespace fl::intake {

// Makes records with a feeder among Feeder1..Feeder5, a destination among
// R1..R3 and an amount in 1..100, each chosen uniformly; MaterialId 42, no
// source, no liquid volume. Not thread-safe; one thread owns it.
class TestFeedingGenerator {
 public:
  explicit TestFeedingGenerator(uint64_t seed) : rng_(seed) {}
  feeding::LogFeeding Next();

 private:
  std::mt19937_64 rng_;
};

// Hands a generated feeding to the handler every `pause` (5 s) on a thread of
// its own, the first at once after Start, and logs a handler error at info
// level. Stop ends the pause at once, lets a feeding in the handler finish and
// joins the thread. Start and Stop may come from different threads, in either
// order: a Start after Stop starts nothing.
class TestFeedingSource : public feeding::FeedingSource {
 public:
  explicit TestFeedingSource(feeding::FeedingHandler handler,
                             std::chrono::milliseconds pause = std::chrono::seconds(5),
                             uint64_t seed = std::random_device{}());
  // Stop, waiting for a feeding in the handler as long as it takes.
  ~TestFeedingSource() override;
  TestFeedingSource(const TestFeedingSource&) = delete;
  TestFeedingSource& operator=(const TestFeedingSource&) = delete;

  Status Start() override;
  void Stop(const feeding::StopHurry& hurry) override;

 private:
  void Run();

  const feeding::FeedingHandler handler_;
  const std::chrono::milliseconds pause_;
  TestFeedingGenerator generator_;  // used by the thread only
  FeedingGate gate_;
  Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  NamedThread thread_;  // "test-feedings"
};

}  // namespace fl::intake

#endif  // FEEDING_LOGGER_INTAKE_TEST_FEEDING_H_
