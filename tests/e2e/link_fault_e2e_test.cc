// Faults between the gateway and the PLC at each step of the handshake: the
// link cut (a switch rebooting, a cable re-plugged), the PLC's OPC UA server
// restarted, the service killed. Whatever happens and whenever, the feeding
// the PLC announced is taken once (one 20), answered 30 then 0, at the cloud
// as one point (a copy sent again must be the same point), and never left
// standing at 10 or 20.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/service_rig.h"

namespace fl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Contains;
using testing::NowMs;
using testing::PlcWrite;
using testing::ServiceRig;
using testing::Subprocess;
using testing::WaitUntil;

constexpr char kFinishingLine[] =
    "level=info msg=\"Request status is 20 at start: finishing the feeding the previous run took\"";

// The step of the handshake at which the fault comes.
enum class At {
  kTen,     // as the PLC sets 10: the fault first, the 10 while it lasts
  kTwenty,  // as the 20 is written
  kUpload,  // while the upload is at the cloud, unanswered
  kThirty,  // as the 30 is written
  kZero,    // as the 0 after the 30 is written
};

enum class Fault { kCut, kPlcRestart, kKill };

struct Row {
  const char* name;
  Fault fault;
  At at;
  std::chrono::milliseconds cut = 0ms;  // length of a link cut
};

class LinkFault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new ServiceRig(); }
  static void TearDownTestSuite() { delete rig_; }

  static void Run(const Row& row, int amount);

  static ServiceRig* rig_;
};

ServiceRig* LinkFault::rig_ = nullptr;

// The log lines that tell what the service did with the PLC, for failure
// messages (the debug output of a run is long).
std::string HandshakeLines(const std::string& log) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (Contains(line, "MONITOR-STACK")) continue;
    for (const char* part :
         {"OPCUA", "[callback]", "equest status", "Writing Node", "Feeding:", "Point:", "Tarvo-API",
          "level=warning", "level=error", "level=fatal"}) {
      if (Contains(line, part)) {
        out += line + "\n";
        break;
      }
    }
  }
  return out;
}

int Activations(const json& requests) {
  int n = 0;
  for (const json& r : requests) n += r["type"] == "ActivateSessionRequest";
  return n;
}

void LinkFault::Run(const Row& row, int amount) {
  SCOPED_TRACE(row.name);
  testing::PlcSim& sim = rig_->plc();
  rig_->Reset();
  sim.Cut(0ms);  // a cut of the row before has ended
  if (row.at == At::kUpload) {
    // The upload is answered (200) only 2 s after it arrived, long enough for
    // the fault to come while it is open.
    rig_->cloud().Respond(
        R"({"method":"POST","pathPrefix":"/v1/livedata","delayMs":2000,"times":1,)"
        R"("body":[{"success":true}]})");
  }
  std::string log;  // the output of every run of the service in this row
  Subprocess* p = &rig_->Start();
  const int64_t begin = NowMs();

  // The request-status writes since the row began that the server took.
  auto good_writes = [&] {
    std::vector<PlcWrite> out;
    for (const PlcWrite& w : sim.Writes()) {
      if (w.time_ms >= begin && w.status == 0) out.push_back(w);
    }
    return out;
  };
  auto values_of = [](const std::vector<PlcWrite>& writes) {
    std::vector<int> v;
    for (const PlcWrite& w : writes) v.push_back(w.value.get<int>());
    return v;
  };
  auto copies = [&] {
    std::vector<json> points;
    for (const json& body : rig_->Uploads()) {
      for (const json& point : body) {
        if (point["value"] == amount) points.push_back(point);
      }
    }
    return points;
  };

  int activations_before = 0;
  int64_t fault_end = 0;
  // Whether the fault could be played.
  auto fault = [&] {
    activations_before = Activations(sim.Requests());
    switch (row.fault) {
      case Fault::kCut:
        sim.Cut(row.cut);
        fault_end = NowMs() + row.cut.count();
        break;
      case Fault::kPlcRestart:
        sim.Restart();
        fault_end = NowMs();
        break;
      case Fault::kKill:
        p->Signal(SIGKILL);
        if (!p->Wait(10s).has_value()) {
          ADD_FAILURE() << "the killed service did not end";
          return false;
        }
        log += p->Stderr();
        p = &rig_->Start();
        fault_end = NowMs();
        break;
    }
    return true;
  };

  const json feeding = {
      {"materialId", 7}, {"amount", amount}, {"destinationName", "R2"}, {"feederName", "Feeder3"}};
  if (row.at == At::kTen) {
    if (!fault()) return;
    sim.PlayFeeding(feeding);
  } else {
    sim.PlayFeeding(feeding);
    auto reached = [&] {
      std::vector<int> v = values_of(good_writes());
      auto has = [&](int x) { return std::find(v.begin(), v.end(), x) != v.end(); };
      switch (row.at) {
        case At::kTwenty:
          return has(20);
        case At::kUpload:
          return !copies().empty();
        case At::kThirty:
          return has(30);
        case At::kZero:
          return has(30) && v.back() == 0;
        case At::kTen:
          break;
      }
      return false;
    };
    if (!WaitUntil(reached, 30s)) {
      ADD_FAILURE() << "the step was not reached\n" << HandshakeLines(p->Stderr());
      return;
    }
    if (!fault()) return;
  }

  // The dust settles: the handshake has ended with 30 then 0 (or 40), the
  // service has a session again after the fault, and neither has changed
  // for 3 s (a feeding taken again would show by then). A service that
  // ended by itself with status 1 (its keep-alive gave up on the PLC) is
  // started again, as its supervisor would; any other end is a failure.
  int supervisor_starts = 0;
  std::string other_ends;
  size_t writes_seen = 0;
  int64_t changed_at = NowMs();
  int activations_seen = activations_before;
  bool settled = WaitUntil(
      [&] {
        if (std::optional<testing::ExitInfo> end = p->Wait(0ms)) {
          if (!end->exited || end->code != 1) {
            other_ends += end->exited ? " status " + std::to_string(end->code)
                                      : " signal " + std::to_string(end->signal);
          }
          log += p->Stderr();
          ++supervisor_starts;
          p = &rig_->StartNoWait();
        }
        std::vector<int> v = values_of(good_writes());
        int activations = Activations(sim.Requests());
        if (v.size() != writes_seen || activations != activations_seen) {
          writes_seen = v.size();
          activations_seen = activations;
          changed_at = NowMs();
        }
        bool ended =
            !v.empty() && (v.back() == 40 || (v.back() == 0 && v.size() >= 2 &&
                                              std::find(v.begin(), v.end(), 30) != v.end()));
        return ended && activations > activations_before && NowMs() >= fault_end &&
               NowMs() - changed_at >= 3000;
      },
      60s);
  log += p->Stderr();

  // Each check below fails on its own; what the row saw is told once, after
  // them.
  const int failures_before =
      ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  std::vector<PlcWrite> writes = good_writes();
  std::vector<int> v = values_of(writes);
  EXPECT_TRUE(settled) << "no end with 30 then 0 (or 40), or no session again, within 60 s";
  EXPECT_EQ(other_ends, "") << "the service ended by itself";
  EXPECT_EQ(std::count(v.begin(), v.end(), 20), 1) << "20s written";
  // 20, then 30 (written again, perhaps, when its first write was not
  // confirmed), then 0 (again at a new start).
  auto run_of = [&](size_t from, int value) {
    size_t to = from;
    while (to < v.size() && v[to] == value) ++to;
    return to;
  };
  size_t after_20 = run_of(0, 20);
  size_t after_30 = run_of(after_20, 30);
  size_t after_0 = run_of(after_30, 0);
  EXPECT_TRUE(after_20 == 1 && after_30 > after_20 && after_0 > after_30 && after_0 == v.size())
      << "the writes are not 20, 30, 0";

  std::vector<json> points = copies();
  EXPECT_FALSE(points.empty()) << "the point is not at the cloud";
  for (const json& point : points) EXPECT_EQ(point, points.front()) << "two different points";

  json status = sim.Values()["requestStatus"]["value"];
  EXPECT_NE(status, 10) << "left standing";
  EXPECT_NE(status, 20) << "left standing";

  if (row.fault == Fault::kKill) {
    bool twenty_standing = row.at == At::kTwenty || row.at == At::kUpload;
    EXPECT_EQ(Contains(log, kFinishingLine), twenty_standing) << kFinishingLine;
  }
  if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() >
      failures_before) {
    std::ostringstream seen;
    seen << "writes since the feeding (value@ms):";
    for (const PlcWrite& w : writes) seen << " " << w.value << "@" << w.time_ms - begin;
    seen << "\nfinal request status " << status << "; copies at the cloud:";
    for (const json& point : points) seen << " " << point["time"];
    seen << "\nservice started again by the supervisor " << supervisor_starts << " time(s)\n"
         << "log:\n"
         << HandshakeLines(log);
    ADD_FAILURE() << seen.str();
  }
  p->Signal(SIGINT);
  p->Wait(15s);
}

TEST_F(LinkFault, LinkCutAtEachStepOfTheHandshake) {
  const Row rows[] = {
      {"cut 1.5 s as the PLC sets 10", Fault::kCut, At::kTen, 1500ms},
      {"cut 1.5 s as the 20 is written", Fault::kCut, At::kTwenty, 1500ms},
      {"cut 1.5 s during the upload", Fault::kCut, At::kUpload, 1500ms},
      {"cut 1.5 s as the 30 is written", Fault::kCut, At::kThirty, 1500ms},
      {"cut 1.5 s as the 0 is written", Fault::kCut, At::kZero, 1500ms},
      // Longer than the client's 5 s between reconnection attempts.
      {"cut 8 s as the 20 is written", Fault::kCut, At::kTwenty, 8000ms},
  };
  int amount = 7100;
  for (const Row& row : rows) Run(row, ++amount);
}

TEST_F(LinkFault, PlcServerRestartDuringTheHandshake) {
  const Row rows[] = {
      {"PLC restart as the 20 is written", Fault::kPlcRestart, At::kTwenty},
      {"PLC restart as the 30 is written", Fault::kPlcRestart, At::kThirty},
  };
  int amount = 7200;
  for (const Row& row : rows) Run(row, ++amount);
}

TEST_F(LinkFault, ServiceKilledDuringTheHandshakeFinishesItAtTheNextStart) {
  const Row rows[] = {
      {"SIGKILL as the 20 is written", Fault::kKill, At::kTwenty},
      {"SIGKILL while the upload is at the cloud", Fault::kKill, At::kUpload},
      {"SIGKILL as the 30 is written", Fault::kKill, At::kThirty},
  };
  int amount = 7300;
  for (const Row& row : rows) Run(row, ++amount);
}

}  // namespace
}  // namespace fl
