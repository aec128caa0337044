// Costs of the delivery path: encoding and decoding points, one synced save to
// the point buffer, keeping and forgetting the feeding a handshake has taken
// (what the journal adds to each feeding), and one flush pass of 1000
// buffered points against the local cloud stub (read, encode, post, delete).
//
//   build/bench/delivery/delivery_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery/backlog_sender.h"
#include "delivery/feeding_delivery.h"
#include "log/logger.h"
#include "point/feeding_point.h"
#include "point/point_json.h"
#include "store/feeding_journal.h"
#include "store/point_buffer.h"
#include "testing/cloud_stub.h"
#include "testing/testing.h"

namespace fl::delivery {
namespace {

// Log lines go nowhere, so that the terminal does not take part.
class NullWriter : public log::Writer {
 public:
  Status Write(std::string_view) override { return OkStatus(); }
};

std::vector<point::DataPoint> FeedingPoints(int count) {
  std::vector<point::DataPoint> points;
  for (int i = 0; i < count; ++i) {
    feeding::LogFeeding f;
    f.amount = 1000 + i;
    f.liquid_volume = i % 500;
    f.destination_name = "Fermenter " + std::to_string(i % 3);
    f.source_name = i % 2 ? "Tank 1" : "";
    f.feeder_name = "Feeder3";
    points.push_back(point::FeedingPoint(
        f, "Grass_silage", std::chrono::system_clock::now() + std::chrono::seconds(i)));
  }
  return points;
}

void BM_Encode1000Points(benchmark::State& state) {
  const std::vector<point::DataPoint> points = FeedingPoints(1000);
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> json = point::EncodePoints(points);
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Encode1000Points)->Unit(benchmark::kMicrosecond);

void BM_Decode1000Points(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const point::DataPoint& p : FeedingPoints(1000))
    texts.push_back(point::EncodePoint(p).value());
  for (auto _ : state) {
    for (const std::string& text : texts) benchmark::DoNotOptimize(point::DecodePoint(text));
  }
}
BENCHMARK(BM_Decode1000Points)->Unit(benchmark::kMicrosecond);

void BM_SyncedSaveOfOnePoint(benchmark::State& state) {
  fl::testing::TempDir dir;
  std::unique_ptr<store::PointBuffer> buffer = store::PointBuffer::Open(dir / "db").value();
  const std::vector<point::DataPoint> points =
      FeedingPoints(static_cast<int>(state.max_iterations));
  size_t i = 0;
  for (auto _ : state) {
    if (!buffer->SavePoints({points[i++]}).ok()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SyncedSaveOfOnePoint)->Unit(benchmark::kMillisecond)->Iterations(200);

// One feeding's journal work: a synced keep before the delivery and a
// synced forget after the answer.
void BM_KeepAndForgetATakenFeeding(benchmark::State& state) {
  fl::testing::TempDir dir;
  store::BufferSlot slot(dir / "db");
  if (!slot.Open().ok()) state.SkipWithError("open failed");
  store::BufferFeedingJournal journal(&slot);
  feeding::TakenFeeding taken{feeding::LogFeeding{1500, 0, "Fermenter 1", "", "Feeder3", 12},
                              std::chrono::system_clock::now()};
  for (auto _ : state) {
    if (!journal.Keep(taken).ok() || !journal.Forget().ok()) state.SkipWithError("journal failed");
  }
}
BENCHMARK(BM_KeepAndForgetATakenFeeding)->Unit(benchmark::kMillisecond)->Iterations(200);

// One batch of 1000 buffered points through the backlog sender: read, sent
// to the local stub and removed, until its thread has emptied the buffer.
void BM_FlushPassOf1000Points(benchmark::State& state) {
  fl::testing::CloudStub stub;
  fl::testing::TempDir dir;
  store::BufferSlot slot(dir / "db");
  if (!slot.Open().ok()) state.SkipWithError("open failed");
  store::PointBuffer* buffer = slot.buffer();
  net::HttpClient http;
  BacklogSender sender({stub.base_url(), "bench", ""}, &http, &slot, {}, {}, /*seed=*/1);
  const std::vector<point::DataPoint> points = FeedingPoints(1000);
  for (auto _ : state) {
    state.PauseTiming();
    if (!buffer->SavePoints(points).ok()) state.SkipWithError("save failed");
    stub.ClearRequests();
    state.ResumeTiming();
    sender.Start();
    while (buffer->CountPoints() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}
BENCHMARK(BM_FlushPassOf1000Points)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace fl::delivery

int main(int argc, char** argv) {
  fl::log::Log().SetOutput(std::make_shared<fl::delivery::NullWriter>());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
