// The backlog of the point buffer as the running service sends it: after a
// cloud outage with no feeding to follow, with the PLC away at start, during
// a feeding; and against a cloud that misbehaves, with no feeding to send
// meanwhile: refusals for a while, a link that does not carry large bodies,
// a point refused for good, set aside and put back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "point/test_points.h"
#include "store/point_buffer.h"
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
    auto buffer = store::PointBuffer::Open(BufferDir());
    ASSERT_TRUE(buffer.ok()) << buffer.error().message();
    ASSERT_TRUE((*buffer)->SavePoints(point::BacklogPoints(count, 900)).ok());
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

// The points of a backlog as feedings make them (about 230 bytes of JSON
// each): values first_value, first_value + 1, ...
std::vector<point::DataPoint> FeedingLikePoints(int count, int first_value) {
  std::vector<point::DataPoint> points = point::BacklogPoints(count, first_value);
  for (point::DataPoint& p : points) {
    p.tags = {{"destinationName", "Fermenter 1"},
              {"feederName", "Feeder3"},
              {"substrateName", "Grass_silage"}};
    p.fields = point::PointFields{{"liquidVolume", 120}};
  }
  return points;
}

// The uploads from the `from`-th request of the stub on: each with its time
// (ms), its body's size and its points' values.
struct Upload {
  int64_t at;
  size_t bytes;
  std::vector<int> values;
};

class BacklogFaults : public Backlog {
 protected:
  void Seed(const std::vector<point::DataPoint>& points) {
    auto buffer = store::PointBuffer::Open(BufferDir());
    ASSERT_TRUE(buffer.ok()) << buffer.error().message();
    ASSERT_TRUE((*buffer)->SavePoints(points).ok());
  }
  std::vector<Upload> UploadsFrom(size_t from = 0) {
    std::vector<Upload> uploads;
    json requests = json::parse(rig_.cloud().Requests());
    for (size_t i = from; i < requests.size(); ++i) {
      const json& r = requests[i];
      if (r["method"] != "POST" || !Contains(r["path"].get<std::string>(), "/livedata/")) continue;
      Upload u{r["at"].get<int64_t>(), r["body"].get<std::string>().size(), {}};
      for (const json& point : json::parse(r["body"].get<std::string>())) {
        u.values.push_back(point["value"].get<int>());
      }
      uploads.push_back(std::move(u));
    }
    return uploads;
  }
  // Runs `feeding-logger backlog <args>` beside the service, on its buffer.
  testing::ExitInfo Command(const std::vector<std::string>& args, std::string* out,
                            std::string* err) {
    std::vector<std::string> argv = {testing::BinaryDir() + "/feeding-logger", "backlog"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::Subprocess p(argv, {{"TARVO_FEEDING_LOGGER_STORAGE_PATH", BufferDir()}},
                          dir_ / "command.out", dir_ / "command.err");
    std::optional<testing::ExitInfo> exit = p.Wait(60s);
    *out = p.Stdout();
    *err = p.Stderr();
    return exit.value_or(testing::ExitInfo{});
  }

  testing::TempDir dir_;
};

// 40 points wait and the cloud answers 400 to everything for ten minutes of
// the service's clock (backlog_time_scale 0.01: 6 s), then takes everything:
// the refused requests follow the back-off (at most 20 of them), nothing is
// set aside, and every point reaches the cloud at the next try, within six
// minutes of that clock (3.6 s; the bound here leaves room for a slow
// machine).
TEST_F(BacklogFaults, PassingRefusalSetsNothingAsideAndEveryPointFollows) {
  Seed(FeedingLikePoints(40, 900));
  rig_.cloud().Respond(R"({"method":"POST","pathPrefix":"/v1/livedata","status":400})");
  auto& p = rig_.Start({{"BACKLOG_TIME_SCALE", "0.01"}});
  std::this_thread::sleep_for(6s);  // the refusal lasts this long
  const size_t refused = UploadsFrom().size();
  rig_.cloud().ClearRules();
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForLog("Point buffer empty again: 40 buffered points sent", 20s)) << p.Stderr();
  const auto drained = std::chrono::steady_clock::now() - back;
  EXPECT_LT(drained, 8s);
  EXPECT_GE(refused, 3u);
  EXPECT_LE(refused, 20u);
  std::set<int> at_cloud;
  for (const Upload& u : UploadsFrom()) at_cloud.insert(u.values.begin(), u.values.end());
  EXPECT_EQ(at_cloud.size(), 40u);
  EXPECT_FALSE(Contains(p.Stderr(), "set aside")) << p.Stderr();
  EXPECT_FALSE(Contains(p.Stderr(), "level=warning msg=\"Buffered point")) << p.Stderr();
  json status = StatusFile();
  EXPECT_EQ(status.value("points_set_aside", -1), 0) << status.dump();
  EXPECT_EQ(status.value("points_waiting", -1), 0) << status.dump();
}

// Bodies over 4 kB are never answered (a slow mobile link, a proxy): the
// batch is halved after each timeout until it gets through, and the 40
// points drain, each once (backlog_time_scale 0.01: each timeout 1 s).
TEST_F(BacklogFaults, NarrowLinkStillDrains) {
  Seed(FeedingLikePoints(40, 900));
  rig_.cloud().Respond(
      R"({"method":"POST","pathPrefix":"/v1/livedata","bodyLongerThan":4096,"hang":true})");
  const auto began = std::chrono::steady_clock::now();
  auto& p = rig_.Start({{"BACKLOG_TIME_SCALE", "0.01"}});
  ASSERT_TRUE(WaitForLog("Point buffer empty again: 40 buffered points sent", 30s)) << p.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  std::multiset<int> taken;
  size_t unanswered = 0;
  for (const Upload& u : UploadsFrom()) {
    if (u.bytes > 4096) {
      ++unanswered;
      continue;
    }
    taken.insert(u.values.begin(), u.values.end());
  }
  EXPECT_EQ(taken.size(), 40u);
  EXPECT_EQ(std::set<int>(taken.begin(), taken.end()).size(), 40u);
  EXPECT_LE(unanswered, 3u);
  EXPECT_TRUE(Contains(p.Stderr(), "The way to the cloud did not carry 40 buffered points"))
      << p.Stderr();
}

// A refusal that lasts (backlog_time_scale 0.001: the hour is 3.6 s): the
// point is refused alone at least five times over that hour, then set aside
// with a warning and listed in the status file and by `feeding-logger
// backlog`; `backlog --resend` asks the running service to put it back; it
// is tried at once, waits while the cloud still refuses it, and is sent once
// the cloud takes it.
TEST_F(BacklogFaults, LastingRefusalIsSetAsideListedAndPutBack) {
  SeedBuffer(3);
  rig_.cloud().Respond(
      R"({"method":"POST","pathPrefix":"/v1/livedata","bodyContains":"\"value\":901,","status":400})");
  auto& p = rig_.Start({{"BACKLOG_TIME_SCALE", "0.001"}});
  ASSERT_TRUE(
      WaitForLog("set aside: the cloud refuses it for good (tarvo api returned status 400 "
                 "Bad Request), refused alone ",
                 60s))
      << p.Stderr();
  ASSERT_TRUE(WaitForLog("Point buffer empty again: 2 buffered points sent", 10s)) << p.Stderr();
  EXPECT_TRUE(Contains(p.Stderr(), "level=warning msg=\"Buffered point ")) << p.Stderr();
  std::vector<int64_t> alone;
  for (const Upload& u : UploadsFrom()) {
    if (u.values == std::vector<int>{901}) alone.push_back(u.at);
  }
  ASSERT_GE(alone.size(), 5u);
  EXPECT_GE(alone.back() - alone.front(), 3000);
  std::set<int> others;
  for (const Upload& u : UploadsFrom()) {
    if (std::count(u.values.begin(), u.values.end(), 901) == 0) {
      others.insert(u.values.begin(), u.values.end());
    }
  }
  EXPECT_EQ(others, (std::set<int>{900, 902}));

  ASSERT_TRUE(WaitUntil([&] { return StatusFile().value("points_set_aside", 0) == 1; }, 10s));
  json status = StatusFile();
  EXPECT_EQ(status.value("set_aside_why", ""),
            "refused by the cloud: tarvo api returned status 400 Bad Request");
  EXPECT_EQ(status.value("oldest_set_aside", ""), "2024-05-01T12:00:01Z");
  EXPECT_TRUE(status["set_aside_retry"].is_string()) << status.dump();
  EXPECT_TRUE(Contains(status.value("status", ""),
                       "; 1 point set aside (refused by the cloud: tarvo api returned status 400 "
                       "Bad Request), the oldest of "))
      << status.dump();

  std::string out, err;
  testing::ExitInfo shown = Command({}, &out, &err);
  EXPECT_TRUE(shown.exited && shown.code == 0) << err;
  const std::string pid = std::to_string(p.pid());
  EXPECT_TRUE(Contains(out, "the service (pid " + pid + ") runs; its figures of ")) << out;
  EXPECT_TRUE(Contains(out,
                       "1 points set aside (refused by the cloud: tarvo api returned status 400 "
                       "Bad Request), the oldest "))
      << out;
  EXPECT_TRUE(Contains(out, "put them back with `feeding-logger backlog --resend`")) << out;

  const size_t before = json::parse(rig_.cloud().Requests()).size();
  testing::ExitInfo put = Command({"--resend"}, &out, &err);
  EXPECT_TRUE(put.exited && put.code == 0) << out << err;
  EXPECT_EQ(out, "Asked the service (pid " + pid +
                     ") to put the set-aside points back\nThe service (pid " + pid +
                     ") put back 1 set-aside points; it sends them now\n");
  EXPECT_TRUE(Contains(p.Stderr(), "Set-aside points put back into the point buffer: 1"));
  // Tried at once; still refused, it waits again instead of going aside.
  ASSERT_TRUE(WaitUntil([&] { return !UploadsFrom(before).empty(); }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return StatusFile().value("points_set_aside", -1) == 0; }, 10s));
  EXPECT_EQ(StatusFile().value("points_waiting", -1), 1);
  rig_.cloud().ClearRules();
  ASSERT_TRUE(WaitForLog("Point buffer empty again: 1 buffered points sent", 20s)) << p.Stderr();
  EXPECT_EQ(StatusFile().value("points_set_aside", -1), 0);
  EXPECT_TRUE(p.Wait(0ms) == std::nullopt);
}

}  // namespace
}  // namespace fl
