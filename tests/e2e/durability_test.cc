// The service against a hostile cloud and a supervisor's SIGKILLs: answers
// beyond every bound cost a buffered point, never a lost one, and a run of
// killed and restarted services loses no feeding the PLC saw answered 30.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/service_rig.h"

namespace fl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Contains;
using testing::WaitUntil;

json With(json rule, const json& more) {
  rule.update(more);
  return rule;
}

// Each hostile answer comes once, for one feeding's upload (or the substrate
// list before it); the feeding is answered 30 all the same, its point kept in
// the buffer and delivered, exactly once, after the cloud has recovered.
TEST(HostileCloud, OversizedAnswersAreErrorsAndTheirPointsAreDeliveredLater) {
  testing::ServiceRig rig;
  testing::PlcSim& sim = rig.plc();
  testing::CloudStub& stub = rig.cloud();
  auto& p = rig.Start({{"DEBUG_MODE", "0"}, {"SYNC_SUBSTRATELIST", "1"}});

  const json live = {{"method", "POST"}, {"pathPrefix", "/v1/livedata"}, {"times", 1}};
  const json list = {{"method", "GET"}, {"pathPrefix", "/v1/feeding/substrate"}, {"times", 1}};
  const struct {
    const char* name;
    json rule;
    const char* logged;
  } cases[] = {
      {"gzip bomb substrate list", With(list, {{"gzipBytes", 1 << 30}}),
       "Error while syncing substrate list"},
      {"300 MB upload answer", With(live, {{"bodyBytes", 300'000'000}}), "Error reading body"},
      {"endless chunked upload answer", With(live, {{"endless", true}}), "Error reading body"},
      {"gzip bomb upload answer", With(live, {{"gzipBytes", 1 << 30}}), "Error reading body"},
  };
  int amount = 9000;
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub.Respond(c.rule.dump());
    size_t writes = sim.Writes().size();
    sim.PlayFeeding(
        {{"materialId", 1}, {"amount", ++amount}, {"destinationName", "R1"}, {"feederName", "F1"}});
    ASSERT_TRUE(WaitUntil([&] { return sim.Writes().size() >= writes + 3; }, 90s)) << p.Stderr();
    std::vector<int> answers;
    for (size_t i = writes; i < sim.Writes().size(); ++i) {
      answers.push_back(sim.Writes()[i].value.get<int>());
    }
    EXPECT_EQ(answers, (std::vector<int>{20, 30, 0}));
    std::string err = p.Stderr().substr(seen);
    seen += err.size();
    EXPECT_TRUE(Contains(err, c.logged)) << err;
    EXPECT_TRUE(Contains(err, "answer body longer than ")) << err;
  }

  // With the cloud well again, the next feeding's upload succeeds and the
  // buffered points follow.
  stub.ClearRequests();
  size_t writes = sim.Writes().size();
  sim.PlayFeeding(
      {{"materialId", 1}, {"amount", ++amount}, {"destinationName", "R1"}, {"feederName", "F1"}});
  ASSERT_TRUE(WaitUntil([&] { return sim.Writes().size() >= writes + 3; }, 30s)) << p.Stderr();
  std::map<int, int> delivered;
  for (const json& r : json::parse(stub.Requests())) {
    if (r["method"] != "POST") continue;
    for (const json& point : json::parse(r["body"].get<std::string>())) {
      ++delivered[point["value"].get<int>()];
    }
  }
  // The substrate-list case's point went out at once; the three others were buffered.
  EXPECT_EQ(delivered, (std::map<int, int>{{9002, 1}, {9003, 1}, {9004, 1}, {9005, 1}}));
}

// The durability run of tests/e2e/durability_run.js, short enough for CI; the
// benchmark bench/durability runs it longer. The run itself fails on a lost,
// erased or doubled feeding and on a graceful stop that left a 20.
TEST(Durability, EndedAndRestartedServiceWithFlappingCloudLosesNoFeeding) {
  testing::TempDir dir;
  testing::Subprocess run(
      {"node", testing::SourceDir() + "/tests/e2e/durability_run.js", "--feedings", "30",
       "--max-seconds", "150", "--binary", testing::BinaryDir() + "/feeding-logger"},
      {}, dir / "out", dir / "err");
  auto exit = run.Wait(280s);
  ASSERT_TRUE(exit.has_value()) << run.Stdout();
  std::string out = run.Stdout();
  EXPECT_TRUE(exit->exited && exit->code == 0) << out << run.Stderr();
  // The summary is the last line.
  size_t last = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  json summary = json::parse(out.substr(last == std::string::npos ? 0 : last + 1), nullptr, false);
  ASSERT_TRUE(summary.is_object()) << out;
  // Not a vacuous run: feedings were answered and the service was killed.
  EXPECT_GE(summary["answered30"].get<int>(), 5) << out;
  EXPECT_GE(summary["kills"].get<int>() + summary["stops"].get<int>() +
                summary["settingsChanges"].get<int>(),
            3)
      << out;
  EXPECT_EQ(summary["erased"].get<int>(), 0) << out;
}

}  // namespace
}  // namespace fl
