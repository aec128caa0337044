// The backlog of the point buffer as the running service sends it: after a
// cloud outage with no feeding to follow, with the PLC away at start, during
// a feeding, and when the cloud refuses a point for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "delivery/point_buffer.h"
#include "delivery/test_points.h"
#include "testing/service_rig.h"

namespace fl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Contains;
using testing::WaitUntil;

class Backlog : public ::testing::Test {
 protected:
  void SetUp() override { rig_.Reset(); }

  // Points of value 900, 901, ... in the store the service will open.
  void SeedBuffer(int count) {
    auto buffer = delivery::PointBuffer::Open(BufferDir());
    ASSERT_TRUE(buffer.ok()) << buffer.error().message();
    ASSERT_TRUE((*buffer)->SavePoints(delivery::BacklogPoints(count, 900)).ok());
  }
  std::string BufferDir() { return rig_.service().workdir() + "/storage/feeding-logger-db"; }

  // The amounts of the uploads from the `from`-th request of the stub on.
  std::vector<int> AmountsFrom(size_t from) {
    std::vector<int> amounts;
    json requests = json::parse(rig_.cloud().Requests());
    for (size_t i = from; i < requests.size(); ++i) {
      const json& r = requests[i];
      if (r["method"] != "POST" || !Contains(r["path"].get<std::string>(), "/livedata/")) continue;
      for (const json& point : json::parse(r["body"].get<std::string>())) {
        amounts.push_back(point["value"].get<int>());
      }
    }
    std::sort(amounts.begin(), amounts.end());
    return amounts;
  }
  size_t RequestCount() { return json::parse(rig_.cloud().Requests()).size(); }

  // Plays a feeding and waits for its 20, 30, 0.
  void Feed(int amount) { rig_.Feed(amount, {20, 30, 0}); }

  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return Contains(rig_.service().process().Stderr(), text); }, timeout);
  }

  json StatusFile() {
    std::string text = testing::ReadFile(BufferDir() + "/feeding-logger-status.json");
    return json::parse(text, nullptr, /*allow_exceptions=*/false);
  }

  testing::ServiceRig rig_;
};

// Five feedings during an outage are answered 30 and wait in the buffer; the
// cloud comes back and no feeding follows: the backlog's first try after its
// back-off step (near 30 s) sends each point once.
TEST_F(Backlog, CloudBackWithNoFeedingToFollowGetsEveryPointOnce) {
  auto& p = rig_.Start();
  rig_.cloud().Respond(testing::CloudStub::kRefuseUploads);
  for (int amount = 1; amount <= 5; ++amount) Feed(amount);
  json status = StatusFile();
  ASSERT_TRUE(status.is_object()) << status.dump();
  EXPECT_EQ(status.value("points_waiting", 0), 5);
  EXPECT_TRUE(status["next_try"].is_string()) << status.dump();
  EXPECT_TRUE(status["oldest_point"].is_string()) << status.dump();

  const size_t before = RequestCount();
  rig_.cloud().ClearRules();
  ASSERT_TRUE(WaitForLog("Point buffer empty again: 5 buffered points sent", 45s)) << p.Stderr();
  EXPECT_EQ(AmountsFrom(before), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(StatusFile().value("points_waiting", -1), 0);
  EXPECT_TRUE(p.Wait(0ms) == std::nullopt);
}

// The PLC is not there at start: the service is ready at once, says that it
// waits for the PLC, and sends the buffer meanwhile.
TEST_F(Backlog, PlcAwayAtStartDoesNotHoldTheBacklog) {
  SeedBuffer(3);
  auto& p = rig_.StartNoWait({{"OPCUA_PORT", std::to_string(testing::FreePort())}});
  ASSERT_TRUE(rig_.WaitNotified("READY=1", 20s)) << p.Stderr();
  ASSERT_TRUE(WaitForLog("Point buffer empty again: 3 buffered points sent", 20s)) << p.Stderr();
  EXPECT_EQ(AmountsFrom(0), (std::vector<int>{900, 901, 902}));
  json status = StatusFile();
  EXPECT_TRUE(Contains(status.value("status", ""), "waiting for the PLC")) << status.dump();
  EXPECT_TRUE(p.Wait(0ms) == std::nullopt) << p.Stderr();
}

// A feeding while the backlog's batch is at a slow cloud is answered without
// waiting for it, and every point reaches the cloud once.
TEST_F(Backlog, FeedingDuringABacklogTryIsNotHeldBack) {
  SeedBuffer(2);
  rig_.cloud().Respond(
      R"({"method":"POST","pathPrefix":"/v1/livedata","bodyContains":"\"value\":900,","delayMs":6000,"times":1})");
  auto& p = rig_.Start();
  ASSERT_TRUE(WaitForLog("Sending buffered data to Tarvo-API..., 2 points", 20s)) << p.Stderr();
  const int64_t announced = testing::NowMs();
  Feed(7);
  std::vector<testing::PlcWrite> writes = rig_.WritesSinceStart();
  ASSERT_FALSE(writes.empty());
  EXPECT_LT(writes.back().time_ms - announced, 5000);  // not after the slow batch
  ASSERT_TRUE(WaitForLog("Point buffer empty again: 2 buffered points sent", 20s)) << p.Stderr();
  EXPECT_EQ(AmountsFrom(0), (std::vector<int>{7, 900, 901}));
}

// A point the cloud refuses for good is set aside with a warning and shown in
// the status; the others are sent, and nothing is tried again.
TEST_F(Backlog, PointRefusedForGoodIsSetAside) {
  SeedBuffer(3);
  rig_.cloud().Respond(
      R"({"method":"POST","pathPrefix":"/v1/livedata","bodyContains":"\"value\":901,","status":400})");
  auto& p = rig_.Start();
  ASSERT_TRUE(WaitForLog("Point buffer empty again: 2 buffered points sent", 20s)) << p.Stderr();
  EXPECT_TRUE(Contains(p.Stderr(), "level=warning msg=\"Buffered point ")) << p.Stderr();
  EXPECT_TRUE(Contains(p.Stderr(),
                       "set aside: the cloud refuses it for good (tarvo api returned "
                       "status 400 Bad Request)"))
      << p.Stderr();
  json status = StatusFile();
  EXPECT_EQ(status.value("points_set_aside", 0), 1) << status.dump();
  EXPECT_TRUE(Contains(status.value("status", ""), "1 point set aside")) << status.dump();
  const size_t requests = RequestCount();
  Feed(8);
  EXPECT_EQ(AmountsFrom(requests), (std::vector<int>{8}));  // the set-aside point stays aside
}

}  // namespace
}  // namespace fl
