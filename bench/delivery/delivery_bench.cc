// Costs of the delivery path: encoding and decoding points, one synced save to
// the point buffer, and one flush pass of 1000 buffered points against the
// local cloud stub (read, encode, post, delete).
//
//   build/bench/delivery/delivery_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "config/global_config.h"
#include "delivery/feeding_point.h"
#include "delivery/point_buffer.h"
#include "delivery/point_json.h"
#include "delivery/substrate_delivery.h"
#include "log/logger.h"
#include "testing/cloud_stub.h"
#include "testing/testing.h"

namespace fl::delivery {
namespace {

// Log lines go nowhere, so that the terminal does not take part.
class NullWriter : public log::Writer {
 public:
  Status Write(std::string_view) override { return OkStatus(); }
};

std::vector<IPoint> FeedingPoints(int count) {
  std::vector<IPoint> points;
  for (int i = 0; i < count; ++i) {
    intake::LogFeeding f;
    f.Amount = 1000 + i;
    f.LiquidVolume = i % 500;
    f.DestinationName = "Fermenter " + std::to_string(i % 3);
    f.SourceName = i % 2 ? "Tank 1" : "";
    f.FeederName = "Feeder3";
    points.push_back(FeedingPoint(f, "Grass_silage", std::chrono::system_clock::now() + std::chrono::seconds(i)));
  }
  return points;
}

void BM_Encode1000Points(benchmark::State& state) {
  const std::vector<IPoint> points = FeedingPoints(1000);
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> json = EncodePoints(points);
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Encode1000Points)->Unit(benchmark::kMicrosecond);

void BM_Decode1000Points(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const IPoint& p : FeedingPoints(1000)) texts.push_back(EncodePoint(p).value());
  for (auto _ : state) {
    for (const std::string& text : texts) benchmark::DoNotOptimize(DecodePoint(text));
  }
}
BENCHMARK(BM_Decode1000Points)->Unit(benchmark::kMicrosecond);

void BM_SyncedSaveOfOnePoint(benchmark::State& state) {
  fl::testing::TempDir dir;
  std::unique_ptr<PointBuffer> buffer = PointBuffer::Open(dir / "db").value();
  const std::vector<IPoint> points = FeedingPoints(static_cast<int>(state.max_iterations));
  size_t i = 0;
  for (auto _ : state) {
    if (!buffer->SavePoints({points[i++]}).ok()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SyncedSaveOfOnePoint)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_FlushPassOf1000Points(benchmark::State& state) {
  fl::testing::CloudStub stub;
  config::GlobalConfigInstance.TarvoApiConnectionString = stub.base_url();
  config::GlobalConfigInstance.TarvoClientId = "bench";
  fl::testing::TempDir dir;
  std::unique_ptr<PointBuffer> buffer = PointBuffer::Open(dir / "db").value();
  net::HttpClient http;
  SubstrateDelivery delivery(nullptr, &http, buffer.get(), SystemPaths{});
  const std::vector<IPoint> points = FeedingPoints(1000);
  for (auto _ : state) {
    state.PauseTiming();
    if (!buffer->SavePoints(points).ok()) state.SkipWithError("save failed");
    stub.ClearRequests();
    state.ResumeTiming();
    if (!delivery.SendGatewayDataToTarvoApi({}).ok()) state.SkipWithError("flush failed");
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
