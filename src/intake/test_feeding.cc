/*
 * Feeds made-up records to the handler from a background thread. Run brackets each handler call
 * between the gate's Enter and Leave and spends the pause in the gate too, so closing the gate in
 * Stop is what ends the loop.
 */
#include "intake/test_feeding.h"

#include <array>
#include <chrono>
#include <string>

#include "feeding/feeding_road.h"
#include "feeding/taken_feeding.h"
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
  // The draw is 0..99, so a draw of 0 becomes 1 and 99 becomes 100.
  f.amount = amount(rng_) + 1;
  f.material_id = 42;
  return f;
}

TestFeedingSource::TestFeedingSource(feeding::FeedingHandler handler,
                                     std::chrono::milliseconds pause, uint64_t seed)
    : handler_(std::move(handler)), pause_(pause), generator_(seed) {}

TestFeedingSource::~TestFeedingSource() { Stop(feeding::StopHurry{}); }

Status TestFeedingSource::Start() {
  MutexLock lock(&mu_);
  if (stopped_ || started_) return OkStatus();
  started_ = true;
  thread_.Start("test-feedings", [this] { Run(); });
  return OkStatus();
}

void TestFeedingSource::Stop(const feeding::StopHurry& hurry) {
  // Closed before the join, which would otherwise wait on a loop that keeps going.
  gate_.Close(hurry);
  {
    MutexLock lock(&mu_);
    // Set under mu_, so a concurrent Start has either launched the thread already, for Join to
    // collect, or sees the flag and launches none.
    stopped_ = true;
  }
  thread_.Join();
}

void TestFeedingSource::Run() {
  do {
    if (!gate_.Enter()) return;
    Status s = handler_(feeding::TakenFeeding{generator_.Next(), std::chrono::system_clock::now()});
    if (!s.ok()) log::Log().Info("Error handling generated test feeding point: " + s.message());
    gate_.Leave();
  } while (gate_.Pause(pause_));
}

}  // namespace fl::intake
