// The road of a feeding from the PLC simulator through the service to the
// cloud stub, with the service started as a user would start it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "testing/service_rig.h"

namespace fl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CloudStub;
using testing::Contains;
using testing::NowMs;
using testing::PlcSim;
using testing::PlcWrite;
using testing::ServiceRig;
using testing::WaitUntil;

// Drives one rig, shared by the whole suite, through single handshakes: a test sets values at the
// simulated PLC, waits for the status values the service writes back, then compares what reached
// the cloud stub and the log. The rig is reset before each test, and the test starts the service
// itself, so files and mounts have to be prepared before that start and a stub rule set before the
// feeding it is meant for. Waiting for the writes comes before reading uploads, because the
// service runs as a separate process.
class Handshake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new ServiceRig(); }
  static void TearDownTestSuite() { delete rig_; }
  void SetUp() override { rig_->Reset(); }

  static ServiceRig* rig_;
  // Both pointers are read from rig_ when the fixture object is built. That works because gtest
  // runs SetUpTestSuite before it constructs the first test's fixture.
  PlcSim* const sim_ = &rig_->plc();
  CloudStub* const stub_ = &rig_->cloud();
};

ServiceRig* Handshake::rig_ = nullptr;

TEST_F(Handshake, SuccessfulCycleAnswersTwentyThirtyZeroAndUploadsOnePoint) {
  auto& p = rig_->Start();
  EXPECT_TRUE(rig_->WrittenValues().empty());  // a 0 at start is left alone

  // Taken before the feeding is played, so the measured gap can only be longer than the true one
  // from 10 to 20, and the lower bound cannot fail through the test's own delay.
  int64_t before_ten = NowMs();
  sim_->PlayFeeding(
      {{"materialId", 7}, {"amount", 57}, {"destinationName", "R2"}, {"feederName", "Feeder3"}});
  ASSERT_TRUE(rig_->WaitForWrites({20, 30, 0})) << p.Stderr();

  std::vector<PlcWrite> w = rig_->WritesSinceStart();
  // Has to be an ASSERT: the timing checks index w[0] to w[2].
  ASSERT_EQ(w.size(), 3u);
  for (const PlcWrite& x : w) EXPECT_EQ(x.type, "UInt16");
  EXPECT_GE(w[0].time_ms - before_ten, 500);    // 20 at least 500 ms after the 10
  EXPECT_GE(w[1].time_ms - w[0].time_ms, 500);  // 30 at least 500 ms after the read
  EXPECT_GE(w[2].time_ms - w[1].time_ms, 90);   // 0 about 100 ms after 30
  EXPECT_LT(w[2].time_ms - w[1].time_ms, 1000);

  std::vector<json> uploads = rig_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].size(), 1u);
  const json& point = uploads[0][0];
  EXPECT_EQ(point["measurement"], "logFeeding");
  EXPECT_EQ(point["value"], 57);
  // Compares the whole object, so an extra tag fails too: with no source node configured there
  // must be no sourceName tag, while liquidVolume is still sent, as 0.
  EXPECT_EQ(
      point["tags"],
      json({{"destinationName", "R2"}, {"feederName", "Feeder3"}, {"substrateName", "unknown"}}));
  EXPECT_EQ(point["fields"], json({{"liquidVolume", 0}}));
  EXPECT_TRUE(Contains(p.Stderr(), "msg=\"Feeding: 57 unknown\""));
  EXPECT_FALSE(Contains(p.Stderr(), "secret-token"));
}

TEST_F(Handshake, OptionalSourceAndLiquidVolumeAreReadAndCarried) {
  // The node file has to exist before Start. The quoted heredoc delimiter keeps the shell from
  // expanding anything in the node ids.
  rig_->service().Prepare(
      "mkdir -p /etc/tarvo-gateway && cat > /etc/tarvo-gateway/feeding-logger-nodes.yaml <<'X'\n"
      "LogFeedingNode:\n"
      "  SourceName: ns=3;s=\"LogFeedingData\".\"sourceName\"\n"
      "  LiquidVolume: ns=3;s=\"LogFeedingData\".\"liquidVolume\"\n"
      "X");
  auto& p = rig_->Start();
  sim_->PlayFeeding({{"materialId", 7},
                     {"amount", 57},
                     {"destinationName", "R2"},
                     {"feederName", "Feeder3"},
                     {"sourceName", "S1"},
                     {"liquidVolume", 300}});
  ASSERT_TRUE(rig_->WaitForWrites({20, 30, 0})) << p.Stderr();
  std::vector<json> uploads = rig_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0][0]["tags"]["sourceName"], "S1");
  EXPECT_EQ(uploads[0][0]["fields"]["liquidVolume"], 300);
}

TEST_F(Handshake, InvalidOrMistypedDataIsAnsweredWithForty) {
  auto& p = rig_->Start();
  struct Case {
    json feeding;
    const char* log_part;
  };
  // The logged fields are separated by single spaces, so an empty one shows as a wider gap: two
  // spaces after R1 in the first case, three after "5 0" in the second, where the destination is
  // empty as well.
  const Case cases[] = {
      {{{"amount", 0}, {"destinationName", "R1"}, {"feederName", "Feeder1"}},
       "msg=\"Invalid log feeding: {0 0 R1  Feeder1 "},
      {{{"amount", 5}, {"destinationName", ""}, {"feederName", "Feeder1"}},
       "msg=\"Invalid log feeding: {5 0   Feeder1 "},
  };
  for (const Case& c : cases) {
    sim_->PlayFeeding(c.feeding);
    ASSERT_TRUE(rig_->WaitForWrites({20, 40})) << p.Stderr();
    std::this_thread::sleep_for(1200ms);  // the 1 s wait after 40
    EXPECT_TRUE(Contains(p.Stderr(), c.log_part)) << p.Stderr();
  }
  // The amount is set before the status, since the 10 is what makes the service read the data. 5
  // would be a valid amount, and a 40 does not tell a wrong type from a bad value, so the log line
  // is checked as well.
  sim_->Set("amount", "Int16", 5);
  sim_->Set("requestStatus", "UInt16", 10);
  ASSERT_TRUE(rig_->WaitForWrites({20, 40})) << p.Stderr();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Contains(p.Stderr(), "level=info msg=\"unexpected OPC UA type for Amount: int16\"");
      },
      5s));
  EXPECT_TRUE(rig_->Uploads().empty());
}

TEST_F(Handshake, CloudDownBuffersAndAnswersThirtyThenDeliversAfterNextFeeding) {
  auto& p = rig_->Start();
  // The rule applies to one request: feeding 11 is refused, and the next upload, 22, gets the
  // stub's normal answer.
  stub_->Respond(R"({"method":"POST","pathPrefix":"/v1/livedata","status":503,"times":1})");
  sim_->PlayFeeding({{"amount", 11}, {"destinationName", "R1"}, {"feederName", "Feeder1"}});
  ASSERT_TRUE(rig_->WaitForWrites({20, 30, 0})) << p.Stderr();
  sim_->PlayFeeding({{"amount", 22}, {"destinationName", "R2"}, {"feederName", "Feeder2"}});
  ASSERT_TRUE(rig_->WaitForWrites({20, 30, 0, 20, 30, 0})) << p.Stderr();
  // Read without a further wait, so the test also requires the buffered 11 to have been sent by
  // the time the second 0 is written. Refused requests count as uploads here.
  std::vector<json> uploads = rig_->Uploads();
  ASSERT_EQ(uploads.size(), 3u);  // refused 11, delivered 22, then the buffered 11
  EXPECT_EQ(uploads[1][0]["value"], 22);
  ASSERT_EQ(uploads[2].size(), 1u);
  EXPECT_EQ(uploads[2][0]["value"], 11);
}

TEST_F(Handshake, CloudDownAndBufferUnwritableAnswersForty) {
  // The point buffer lives on a tiny file system that is filled once the
  // service has opened it.
  rig_->service().Prepare(
      "mkdir -p /var/lib/fl-buffer && mount -t tmpfs -o size=256k tmpfs /var/lib/fl-buffer");
  auto& p = rig_->Start({{"TARVO_FEEDING_LOGGER_STORAGE_PATH", "/var/lib/fl-buffer/db"}});
  // The mount is visible in the service's own mount namespace, so dd has to enter it through the
  // pid. dd is expected to end with an error when the space runs out; the closing "true" hides
  // that, and a non-zero result then means that nsenter or the shell failed.
  std::string fill =
      "nsenter -t " + std::to_string(p.pid()) +
      " -m sh -c 'dd if=/dev/zero of=/var/lib/fl-buffer/fill bs=4k 2>/dev/null; true'";
  ASSERT_EQ(std::system(fill.c_str()), 0);
  // Without "times" the refusal lasts for the whole test, so the point can be neither delivered
  // nor stored, and the PLC must get 40 instead of 30.
  stub_->Respond(R"({"method":"POST","pathPrefix":"/v1/livedata","status":503})");
  sim_->PlayFeeding({{"amount", 11}, {"destinationName", "R1"}, {"feederName", "Feeder1"}});
  ASSERT_TRUE(rig_->WaitForWrites({20, 40})) << p.Stderr();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Contains(
            p.Stderr(),
            "msg=\"Error sending feeding point to Tarvo-API: failed to persist points for retry: ");
      },
      5s))
      << p.Stderr();
}

TEST_F(Handshake, WrongTypedRequestIsNotHandled) {
  auto& p = rig_->Start();
  EXPECT_TRUE(rig_->WrittenValues().empty());  // a 0 at start is left alone
  sim_->Set("requestStatus", "Int16", 10);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Contains(p.Stderr(),
                        "level=warning msg=\"Unexpected type for request status:int16\"");
      },
      20s))
      << p.Stderr();
  // A proper 10 is answered with 20 after 500 ms at the earliest, so looking at once would prove
  // nothing.
  std::this_thread::sleep_for(1500ms);  // nothing is written meanwhile
  EXPECT_TRUE(rig_->WrittenValues().empty());
  EXPECT_TRUE(rig_->Uploads().empty());
}

TEST_F(Handshake, BackToBackFeedingsAreBothHandledInOrder) {
  // The first upload is held open at the cloud for 3 s: the second 10 arrives
  // while the first handshake is still running. It is handled after it, and
  // the first one's answer is not written over it.
  stub_->Respond(R"({"method":"POST","pathPrefix":"/v1/livedata","delayMs":3000,"times":1,)"
                 R"("body":[{"success":true}]})");
  auto& p = rig_->Start();
  sim_->PlayFeeding({{"amount", 31}, {"destinationName", "R1"}, {"feederName", "Feeder1"}});
  // The upload has arrived, so the first data block has been read.
  ASSERT_TRUE(WaitUntil([&] { return rig_->Uploads().size() == 1; }, 10s)) << p.Stderr();
  sim_->Set("requestStatus", "UInt16", 0);
  sim_->PlayFeeding({{"amount", 32}, {"destinationName", "R2"}, {"feederName", "Feeder2"}});
  // The first 20 belongs to feeding 31, whose 30 and 0 are withheld because the status is 10
  // again; 20, 30, 0 then belong to feeding 32. The simulator's own 0 and 10 are not among these
  // writes. The longer limit leaves room for the 3 s upload.
  ASSERT_TRUE(rig_->WaitForWrites({20, 20, 30, 0}, 20s)) << p.Stderr();
  EXPECT_TRUE(Contains(p.Stderr(), "Request status 30 not written: the PLC has set 10"));
  std::vector<json> uploads = rig_->Uploads();
  // Withholding the first answer must not cost its point: both feedings arrive, in the order
  // played.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0][0]["value"], 31);
  EXPECT_EQ(uploads[1][0]["value"], 32);
}

TEST_F(Handshake, FeedingAfterPlcRestartIsStillHandled) {
  auto& p = rig_->Start();
  sim_->PlayFeeding({{"amount", 41}, {"destinationName", "R1"}, {"feederName", "Feeder1"}});
  ASSERT_TRUE(rig_->WaitForWrites({20, 30, 0})) << p.Stderr();
  sim_->Restart();
  std::this_thread::sleep_for(7s);  // the client reopens its channel every 5 s
  sim_->PlayFeeding({{"amount", 42}, {"destinationName", "R2"}, {"feederName", "Feeder2"}});
  // The list still begins with the first feeding's three writes, as the simulator's record of
  // writes outlives its restart.
  ASSERT_TRUE(rig_->WaitForWrites({20, 30, 0, 20, 30, 0}, 30s)) << p.Stderr();
  EXPECT_EQ(rig_->Uploads().back()[0]["value"], 42);
}

}  // namespace
}  // namespace fl
