// Round trip of one Read of the 4-node feeding data block against the PLC
// simulator: our client (ReadNodeValues on a plain Session) and, in the
// same run against the same server, node-opcua's client (node_read.js).
//
// Each side does kWarmup reads, then kReads timed reads one after the other
// on one session; the counters are the median, 90th percentile and minimum
// round trip in microseconds, and the client process's CPU time per read
// (CLOCK_PROCESS_CPUTIME_ID for ours, all threads; process.cpuUsage for
// node-opcua). The round trip includes the server's own work, which both sides
// share; the CPU time is the client's alone. The last lines compare both.
//
// Our side also counts what does not depend on the server's speed: context
// switches of the process per read (all its threads) and its thread count
// while it reads. With FL_BENCH_LOAD=1 a child process burns one core during
// our timed reads, to show how the client fares on a busy gateway.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "opcua/client/node_io.h"
#include "opcua/client/session.h"
#include "testing/plc_sim.h"
#include "testing/testing.h"

namespace {

constexpr int kWarmup = 200;
constexpr int kReads = 3000;

fl::testing::PlcSim* g_sim = nullptr;
double g_ours_median_us = 0;
double g_node_median_us = 0;
double g_ours_cpu_us = 0;
double g_node_cpu_us = 0;

const std::vector<std::string> kBlock = {
    "ns=3;s=\"LogFeedingData\".\"materialId\"", "ns=3;s=\"LogFeedingData\".\"amount\"",
    "ns=3;s=\"LogFeedingData\".\"destinationName\"", "ns=3;s=\"LogFeedingData\".\"feederName\""};

double At(std::vector<double> sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

// CPU time of the whole process (all threads) in seconds.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The thread ids of this process (the entries of /proc/self/task).
std::vector<std::string> Tasks() {
  std::vector<std::string> tasks;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return tasks;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') tasks.emplace_back(entry->d_name);
  }
  closedir(dir);
  return tasks;
}

// Voluntary plus involuntary context switches of the threads alive now. A
// thread that ended takes its count with it.
long long ContextSwitches() {
  long long total = 0;
  for (const std::string& task : Tasks()) {
    std::ifstream status("/proc/self/task/" + task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::atoll(line.c_str() + line.find(':') + 1);
      }
    }
  }
  return total;
}

bool LoadRequested() {
  const char* load = std::getenv("FL_BENCH_LOAD");
  return load != nullptr && std::string(load) == "1";
}

void BM_ReadDataBlock_Ours(benchmark::State& state) {
  fl::opcua::SessionOptions options;
  options.endpoint_url = g_sim->endpoint();
  fl::opcua::Session client(options);
  if (fl::Status s = client.Connect(); !s.ok()) {
    state.SkipWithError(s.message().c_str());
    return;
  }
  for (int i = 0; i < kWarmup; ++i) (void)fl::opcua::ReadNodeValues(client, kBlock);
  std::vector<double> us;
  us.reserve(kReads);
  fl::testing::TempDir dir;
  std::optional<fl::testing::Subprocess> load;
  if (LoadRequested()) {
    load.emplace(std::vector<std::string>{"sh", "-c", "while :; do :; done"},
                 std::map<std::string, std::string>{}, dir / "load.out", dir / "load.err");
    state.SetLabel("one core busy");
  }
  const size_t threads_before = Tasks().size();
  const long long switches_start = ContextSwitches();
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    fl::Result<std::vector<fl::opcua::DataValue>> values =
        fl::opcua::ReadNodeValues(client, kBlock);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!values.ok()) {
      state.SkipWithError(values.error().message().c_str());
      return;
    }
  }
  g_ours_cpu_us = 1e6 * (ProcessCpuSeconds() - cpu_start) / kReads;
  const long long switches = ContextSwitches() - switches_start;
  state.counters["threads"] = static_cast<double>(std::max(threads_before, Tasks().size()));
  load.reset();  // kills the busy child
  state.counters["cpu_us_per_read"] = g_ours_cpu_us;
  state.counters["ctx_switches_per_read"] = static_cast<double>(switches) / kReads;
  std::sort(us.begin(), us.end());
  g_ours_median_us = At(us, 0.5);
  state.counters["median_us"] = g_ours_median_us;
  state.counters["p90_us"] = At(us, 0.9);
  state.counters["min_us"] = us.front();
}
BENCHMARK(BM_ReadDataBlock_Ours)
    ->Iterations(kReads)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ReadDataBlock_NodeOpcua(benchmark::State& state) {
  for (auto _ : state) {
    fl::testing::TempDir dir;
    fl::testing::Subprocess node(
        {"node", fl::testing::SourceDir() + "/bench/opcua/node_read.js", g_sim->endpoint(),
         std::to_string(kReads), std::to_string(kWarmup)},
        {{"NODE_PATH", fl::testing::SourceDir() + "/tools/plc-sim/node_modules"}}, dir / "out",
        dir / "err");
    std::optional<fl::testing::ExitInfo> exit = node.Wait(std::chrono::minutes(5));
    std::string out = node.Stdout();
    size_t at = out.rfind("node_read ");
    std::string line = at == std::string::npos ? std::string() : out.substr(at + 10);
    nlohmann::json result = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
    if (!exit || exit->code != 0 || result.is_discarded()) {
      state.SkipWithError(("node_read.js failed: " + out + node.Stderr()).c_str());
      return;
    }
    g_node_median_us = result["median_us"];
    state.counters["median_us"] = g_node_median_us;
    state.counters["p90_us"] = result["p90_us"].get<double>();
    state.counters["min_us"] = result["min_us"].get<double>();
    g_node_cpu_us = result["cpu_us_per_read"];
    state.counters["cpu_us_per_read"] = g_node_cpu_us;
  }
}
BENCHMARK(BM_ReadDataBlock_NodeOpcua)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fl::testing::PlcSim sim;
  sim.PlayFeeding({{"materialId", 12},
                   {"amount", 1500},
                   {"destinationName", "Fermenter 1"},
                   {"feederName", "Feeder A"}});
  g_sim = &sim;
  benchmark::RunSpecifiedBenchmarks();
  if (g_ours_median_us > 0 && g_node_median_us > 0) {
    std::printf("median Read round trip (4 nodes): ours %.1f us, node-opcua %.1f us, ratio %.2f\n",
                g_ours_median_us, g_node_median_us, g_ours_median_us / g_node_median_us);
    std::printf(
        "client CPU per read (whole process): ours %.1f us, node-opcua %.1f us, ratio %.2f\n",
        g_ours_cpu_us, g_node_cpu_us, g_ours_cpu_us / g_node_cpu_us);
  }
  benchmark::Shutdown();
  return 0;
}
