// Peak resident memory and time of a process that holds a large point backlog
// and drains it to the local cloud stub through the service's backlog sender
// (one batch of at most 1000 points per request, batch after batch).
//
//   build/bench/delivery/delivery_backlog_rss fill  DIR [POINTS]   (default 100000)
//   build/bench/delivery/delivery_backlog_rss drain DIR
// Run "fill" first; "drain" is then measured in a process of its own. Both
// print VmHWM (peak RSS), VmRSS and its anonymous and file-backed parts
// (RssAnon, RssFile: mostly shared libraries) from /proc/self/status.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/time_text.h"
#include "delivery/backlog_sender.h"
#include "log/logger.h"
#include "store/point_buffer.h"
#include "testing/cloud_stub.h"

namespace {

class NullWriter : public fl::log::Writer {
 public:
  fl::Status Write(std::string_view) override { return fl::OkStatus(); }
};

std::string Memory() {
  std::ifstream status("/proc/self/status");
  std::string line, out;
  while (std::getline(status, line)) {
    for (const char* key : {"VmHWM:", "VmRSS:", "RssAnon:", "RssFile:"}) {
      if (line.rfind(key, 0) == 0) out += line + "  ";
    }
  }
  return out;
}

int Fill(const std::string& dir, int count) {
  std::unique_ptr<fl::store::PointBuffer> buffer = fl::store::PointBuffer::Open(dir).value();
  std::vector<fl::point::DataPoint> batch;
  for (int i = 0; i < count; ++i) {
    fl::point::DataPoint p;
    p.measurement = "logFeeding";
    p.time = fl::UtcRfc3339Seconds(std::chrono::system_clock::from_time_t(1714564800) +
                                   std::chrono::minutes(i));
    p.value = 1000 + i;
    p.tags = {{"destinationName", "Fermenter 1"},
              {"feederName", "Feeder3"},
              {"substrateName", "Grass_silage"}};
    p.fields = fl::point::PointFields{{"liquidVolume", i % 500}};
    batch.push_back(std::move(p));
    if (batch.size() == 1000 || i + 1 == count) {
      if (!buffer->SavePoints(batch).ok()) return 1;
      batch.clear();
    }
  }
  std::printf("filled %d points: %s\n", count, Memory().c_str());
  return 0;
}

int Drain(const std::string& dir) {
  std::printf("start: %s\n", Memory().c_str());
  fl::testing::CloudStub stub;
  fl::store::BufferSlot slot(dir);
  if (!slot.Open().ok()) return 1;
  std::printf("opened: %s\n", Memory().c_str());
  fl::net::HttpClient http;
  fl::delivery::BacklogSender sender({stub.base_url(), "bench", ""}, &http, &slot, {}, {},
                                     /*seed=*/1);
  const auto start = std::chrono::steady_clock::now();
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  sender.Start();
  for (int polls = 1; sender.Figures().points_waiting != 0; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (polls % 50 == 0) stub.ClearRequests();  // the stub keeps every body otherwise
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const auto cpu = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("drained in %.1f s, %.1f s of CPU: %s\n", seconds, cpu(after) - cpu(before),
              Memory().c_str());
  sender.Stop(std::chrono::milliseconds(0), {});
  slot.Close();  // compaction at close
  std::printf("closed: %s\n", Memory().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fl::log::Log().SetOutput(std::make_shared<NullWriter>());
  if (argc >= 3 && std::strcmp(argv[1], "fill") == 0)
    return Fill(argv[2], argc > 3 ? std::atoi(argv[3]) : 100000);
  if (argc == 3 && std::strcmp(argv[1], "drain") == 0) return Drain(argv[2]);
  std::fprintf(stderr, "usage: %s fill DIR [POINTS] | drain DIR\n", argv[0]);
  return 2;
}
