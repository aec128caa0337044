// Stops and restarts of the service around a feeding: nothing the PLC
// announced is lost or left at 20, and no session stays open on the PLC.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "testing/service_rig.h"

namespace fl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Contains;
using testing::ServiceRig;
using testing::Subprocess;
using testing::WaitUntil;

const json kFeeding = {
    {"materialId", 7}, {"amount", 57}, {"destinationName", "R2"}, {"feederName", "Feeder3"}};

class Stop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new ServiceRig(); }
  static void TearDownTestSuite() { delete rig_; }
  void SetUp() override { rig_->Reset(); }

  // Waits for the end of the run; the exit status, or -1 when it did not
  // exit by itself within `timeout`.
  static int ExitStatus(Subprocess& p, std::chrono::milliseconds timeout = 30s) {
    auto exit = p.Wait(timeout);
    if (!exit.has_value() || !exit->exited) return -1;
    return exit->code;
  }

  // Sessions the simulator saw created and closed among `requests`, from
  // index `from` on.
  static std::pair<int, int> Sessions(const json& requests, size_t from) {
    int created = 0, closed = 0;
    for (size_t i = from; i < requests.size(); ++i) {
      if (requests[i]["type"] == "CreateSessionRequest") ++created;
      if (requests[i]["type"] == "CloseSessionRequest") ++closed;
    }
    return {created, closed};
  }

  static ServiceRig* rig_;
};

ServiceRig* Stop::rig_ = nullptr;

TEST_F(Stop, FeedingAnnouncedWhileStoppedIsTakenAtStart) {
  rig_->plc().PlayFeeding(kFeeding);  // the service is not running
  auto& p = rig_->Start();
  ASSERT_TRUE(rig_->WaitForWrites({20, 30, 0})) << p.Stderr();
  EXPECT_EQ(rig_->WrittenValues(), (std::vector<int>{20, 30, 0}));  // no 0 over the 10
  EXPECT_EQ(rig_->UploadedAmounts(), std::vector<int>{57});
  EXPECT_TRUE(Contains(p.Stderr(), "Request status is 10 at start: taking the feeding announced"))
      << p.Stderr();
}

// A stop just after the 20, by either signal or by a changed settings file,
// lets the handshake end with its answer, closes the session and exits 0.
TEST_F(Stop, StopAfterTheTwentyLetsTheHandshakeFinish) {
  const struct {
    const char* name;
    int signal;  // 0: change the settings file
    const char* line;
  } cases[] = {
      {"interrupt", SIGINT, "Recieved terminate, graceful shutdown interrupt\n"},
      {"terminate", SIGTERM, "Recieved terminate, graceful shutdown terminated\n"},
      {"settings change", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_->Reset();
    // A slow cloud, so that the stop comes in the middle of the delivery.
    rig_->cloud().Respond(R"({"method":"POST","pathPrefix":"/v1/livedata","delayMs":1500})");
    auto& p = rig_->Start();
    size_t requests_before = rig_->plc().Requests().size();
    rig_->plc().PlayFeeding(kFeeding);
    ASSERT_TRUE(rig_->WaitForWrites({20})) << p.Stderr();
    if (c.signal != 0) {
      p.Signal(c.signal);
    } else {
      rig_->ChangeSettings();
    }
    ASSERT_EQ(ExitStatus(p), 0) << p.Stderr();
    EXPECT_EQ(rig_->WrittenValues(), (std::vector<int>{20, 30, 0}));
    EXPECT_EQ(rig_->UploadedAmounts(), std::vector<int>{57});
    if (c.signal != 0) {
      EXPECT_TRUE(p.Stdout().ends_with(c.line)) << p.Stdout();
      EXPECT_EQ(p.Stdout().find("Recieved terminate"), p.Stdout().rfind("Recieved terminate"));
    } else {
      EXPECT_FALSE(Contains(p.Stdout(), "Recieved terminate"));
    }
    EXPECT_EQ(Sessions(rig_->plc().Requests(), requests_before), std::make_pair(0, 1));
  }
}

// A cloud that never answers is cut short: the point goes into the point
// buffer, the PLC gets its 30 and 0, and the next start sends the point.
TEST_F(Stop, HangingUploadIsCutShortAndTheBufferedPointSentAtTheNextStart) {
  rig_->cloud().Respond(R"({"method":"POST","pathPrefix":"/v1/livedata","hang":true})");
  auto& p = rig_->Start();
  rig_->plc().PlayFeeding(kFeeding);
  ASSERT_TRUE(WaitUntil([&] { return !rig_->Uploads().empty(); }, 15s)) << p.Stderr();
  p.Signal(SIGINT);
  ASSERT_EQ(ExitStatus(p), 0) << p.Stderr();
  EXPECT_EQ(rig_->WrittenValues(), (std::vector<int>{20, 30, 0}));
  EXPECT_TRUE(Contains(p.Stderr(), "cloud requests cut short")) << p.Stderr();

  rig_->cloud().ClearRules();
  rig_->cloud().ClearRequests();
  auto& again = rig_->Start();
  ASSERT_TRUE(WaitUntil([&] { return !rig_->Uploads().empty(); }, 15s)) << again.Stderr();
  EXPECT_EQ(rig_->UploadedAmounts(), std::vector<int>{57});
  again.Signal(SIGINT);
  EXPECT_EQ(ExitStatus(again), 0);
}

// A 10 that comes as the stop begins is not taken (nothing is written over
// it) and the next start takes it.
TEST_F(Stop, RequestDuringTheStopStaysForTheNextStart) {
  auto& p = rig_->Start();
  rig_->plc().PlayFeeding(kFeeding);
  p.Signal(SIGINT);
  ASSERT_EQ(ExitStatus(p), 0) << p.Stderr();
  EXPECT_TRUE(rig_->WrittenValues().empty());
  EXPECT_EQ(rig_->plc().Values()["requestStatus"]["value"], 10);

  auto& again = rig_->Start();
  ASSERT_TRUE(rig_->WaitForWrites({20, 30, 0})) << again.Stderr();
  EXPECT_EQ(rig_->UploadedAmounts(), std::vector<int>{57});
  again.Signal(SIGINT);
  EXPECT_EQ(ExitStatus(again), 0);
}

// A PLC that falls silent in the middle of a handshake does not hold the stop
// past the unit's stop timeout; the feeding it left at 20 is finished by the
// next start, once the PLC answers again.
TEST_F(Stop, SilentPlcDoesNotHoldTheStopAndTheNextStartFinishesTheFeeding) {
  rig_->cloud().Respond(R"({"method":"POST","pathPrefix":"/v1/livedata","delayMs":1500})");
  auto& p = rig_->Start();
  rig_->plc().PlayFeeding(kFeeding);
  ASSERT_TRUE(WaitUntil([&] { return !rig_->Uploads().empty(); }, 15s)) << p.Stderr();
  rig_->plc().Silence();  // the 30 gets no answer
  const auto stop = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  ASSERT_EQ(ExitStatus(p, 40s), 0) << p.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 25s);
  EXPECT_EQ(rig_->WrittenValues(), std::vector<int>{20});
  const std::vector<json> first = rig_->Uploads();

  rig_->plc().Restart();
  rig_->cloud().ClearRules();
  auto& again = rig_->Start();
  ASSERT_TRUE(rig_->WaitForWrites({30, 0}, 20s)) << again.Stderr();
  EXPECT_TRUE(
      Contains(again.Stderr(),
               "Request status is 20 at start: finishing the feeding the previous run took"));
  const std::vector<json> uploads = rig_->Uploads();
  ASSERT_FALSE(uploads.empty());
  for (const json& body : uploads) EXPECT_EQ(body, first[0]);  // the same point, never another
  again.Signal(SIGINT);
  EXPECT_EQ(ExitStatus(again), 0);
}

TEST_F(Stop, SettingsChangesInARowLeaveNoSessionOpen) {
  size_t requests_before = rig_->plc().Requests().size();
  for (int i = 0; i < 10; ++i) {
    auto& p = rig_->Start();
    rig_->ChangeSettings("locale: de # " + std::to_string(i));
    ASSERT_EQ(ExitStatus(p), 0) << p.Stderr();
  }
  EXPECT_EQ(Sessions(rig_->plc().Requests(), requests_before), std::make_pair(10, 10));
  auto& p = rig_->Start();  // the 11th start is served at once
  rig_->plc().PlayFeeding(kFeeding);
  ASSERT_TRUE(rig_->WaitForWrites({20, 30, 0})) << p.Stderr();
  p.Signal(SIGINT);
  EXPECT_EQ(ExitStatus(p), 0);
}

}  // namespace
}  // namespace fl
