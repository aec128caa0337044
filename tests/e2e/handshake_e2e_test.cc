// The road of a feeding from the PLC simulator through the service to the
// cloud stub, with the service started as a user would start it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "testing/cloud_stub.h"
#include "testing/plc_sim.h"
#include "testing/testing.h"

namespace fl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CloudStub;
using testing::IsolatedService;
using testing::PlcSim;
using testing::PlcWrite;
using testing::WaitUntil;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class Handshake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new PlcSim();
    stub_ = new CloudStub();
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete stub_;
  }

  void SetUp() override {
    stub_->ClearRules();
    stub_->ClearRequests();
    sim_->Set("requestStatus", "UInt16", 0);
    sim_->Set("amount", "Int32", 1);
    sim_->Set("materialId", "Int16", 1);
    sim_->Set("destinationName", "String", "R1");
    sim_->Set("feederName", "String", "Feeder1");
  }

  // Starts the service in PLC mode against the simulator and the stub and
  // waits until it watches the request status.
  testing::Subprocess& StartService(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {
        {"TEST_MODE", "0"},
        {"DEBUG_MODE", "1"},
        {"OPCUA_IP_ADDRESS", "127.0.0.1"},
        {"OPCUA_PORT", std::to_string(sim_->port())},
        {"TARVO_API_CONNECTION_STRING", stub_->base_url()},
        {"TARVO_CLIENT_ID", "gw1"},
        {"TARVO_API_TOKEN", "secret-token"},
    };
    for (auto& [k, v] : extra) env[k] = v;
    start_ms_ = NowMs();
    auto& p = svc_.Start(env);
    EXPECT_TRUE(WaitUntil([&] { return Contains(p.Stderr(), "[MONITOR-START] #1"); }, 20s))
        << p.Stderr();
    // The subscription's first notification (the 0 written at start) settles.
    std::this_thread::sleep_for(1500ms);
    return p;
  }

  // The request-status values the service wrote since it started.
  std::vector<PlcWrite> WritesSinceStart() {
    std::vector<PlcWrite> out;
    for (const PlcWrite& w : sim_->Writes()) {
      if (w.time_ms >= start_ms_) out.push_back(w);
    }
    return out;
  }

  std::vector<int> WrittenValues() {
    std::vector<int> values;
    for (const PlcWrite& w : WritesSinceStart()) values.push_back(w.value.get<int>());
    return values;
  }

  // Waits until the service has written `tail` as its latest values.
  bool WaitForWrites(const std::vector<int>& tail, std::chrono::milliseconds timeout = 15s) {
    return WaitUntil(
        [&] {
          std::vector<int> v = WrittenValues();
          return v.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), v.rbegin());
        },
        timeout);
  }

  // The bodies of the live-data uploads the stub received.
  std::vector<json> Uploads() {
    std::vector<json> bodies;
    for (const json& r : json::parse(stub_->Requests())) {
      if (r["method"] == "POST" && Contains(r["path"].get<std::string>(), "/livedata/gw1/values")) {
        bodies.push_back(json::parse(r["body"].get<std::string>()));
      }
    }
    return bodies;
  }

  static PlcSim* sim_;
  static CloudStub* stub_;
  IsolatedService svc_;
  int64_t start_ms_ = 0;
};

PlcSim* Handshake::sim_ = nullptr;
CloudStub* Handshake::stub_ = nullptr;

TEST_F(Handshake, SuccessfulCycleAnswersTwentyThirtyZeroAndUploadsOnePoint) {
  auto& p = StartService();
  EXPECT_EQ(WrittenValues(), std::vector<int>{0});

  int64_t before_ten = NowMs();
  sim_->PlayFeeding(
      {{"materialId", 7}, {"amount", 57}, {"destinationName", "R2"}, {"feederName", "Feeder3"}});
  ASSERT_TRUE(WaitForWrites({20, 30, 0})) << p.Stderr();

  std::vector<PlcWrite> w = WritesSinceStart();
  ASSERT_EQ(w.size(), 4u);
  for (const PlcWrite& x : w) EXPECT_EQ(x.type, "UInt16");
  EXPECT_GE(w[1].time_ms - before_ten, 500);    // 20 at least 500 ms after the 10
  EXPECT_GE(w[2].time_ms - w[1].time_ms, 500);  // 30 at least 500 ms after the read
  EXPECT_GE(w[3].time_ms - w[2].time_ms, 90);   // 0 about 100 ms after 30
  EXPECT_LT(w[3].time_ms - w[2].time_ms, 1000);

  std::vector<json> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].size(), 1u);
  const json& point = uploads[0][0];
  EXPECT_EQ(point["measurement"], "logFeeding");
  EXPECT_EQ(point["value"], 57);
  EXPECT_EQ(
      point["tags"],
      json({{"destinationName", "R2"}, {"feederName", "Feeder3"}, {"substrateName", "unknown"}}));
  EXPECT_EQ(point["fields"], json({{"liquidVolume", 0}}));
  EXPECT_TRUE(Contains(p.Stderr(), "msg=\"Feeding: 57 unknown\""));
  EXPECT_FALSE(Contains(p.Stderr(), "secret-token"));
}

TEST_F(Handshake, OptionalSourceAndLiquidVolumeAreReadAndCarried) {
  svc_.Prepare(
      "mkdir -p /etc/tarvo-gateway && cat > /etc/tarvo-gateway/feeding-logger-nodes.yaml <<'X'\n"
      "LogFeedingNode:\n"
      "  SourceName: ns=3;s=\"LogFeedingData\".\"sourceName\"\n"
      "  LiquidVolume: ns=3;s=\"LogFeedingData\".\"liquidVolume\"\n"
      "X");
  auto& p = StartService();
  sim_->PlayFeeding({{"materialId", 7},
                     {"amount", 57},
                     {"destinationName", "R2"},
                     {"feederName", "Feeder3"},
                     {"sourceName", "S1"},
                     {"liquidVolume", 300}});
  ASSERT_TRUE(WaitForWrites({20, 30, 0})) << p.Stderr();
  std::vector<json> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0][0]["tags"]["sourceName"], "S1");
  EXPECT_EQ(uploads[0][0]["fields"]["liquidVolume"], 300);
}

TEST_F(Handshake, InvalidOrMistypedDataIsAnsweredWithForty) {
  auto& p = StartService();
  struct Case {
    json feeding;
    const char* log_part;
  };
  const Case cases[] = {
      {{{"amount", 0}, {"destinationName", "R1"}, {"feederName", "Feeder1"}},
       "msg=\"Invalid log feeding: {0 0 R1  Feeder1 "},
      {{{"amount", 5}, {"destinationName", ""}, {"feederName", "Feeder1"}},
       "msg=\"Invalid log feeding: {5 0   Feeder1 "},
  };
  for (const Case& c : cases) {
    sim_->PlayFeeding(c.feeding);
    ASSERT_TRUE(WaitForWrites({20, 40})) << p.Stderr();
    std::this_thread::sleep_for(1200ms);  // the 1 s wait after 40
    EXPECT_TRUE(Contains(p.Stderr(), c.log_part)) << p.Stderr();
  }
  sim_->Set("amount", "Int16", 5);
  sim_->Set("requestStatus", "UInt16", 10);
  ASSERT_TRUE(WaitForWrites({20, 40})) << p.Stderr();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Contains(p.Stderr(), "level=info msg=\"unexpected OPC UA type for Amount: int16\"");
      },
      5s));
  EXPECT_TRUE(Uploads().empty());
}

TEST_F(Handshake, CloudDownBuffersAndAnswersThirtyThenDeliversAfterNextFeeding) {
  auto& p = StartService();
  stub_->Respond(R"({"method":"POST","pathPrefix":"/v1/livedata","status":503,"times":1})");
  sim_->PlayFeeding({{"amount", 11}, {"destinationName", "R1"}, {"feederName", "Feeder1"}});
  ASSERT_TRUE(WaitForWrites({20, 30, 0})) << p.Stderr();
  sim_->PlayFeeding({{"amount", 22}, {"destinationName", "R2"}, {"feederName", "Feeder2"}});
  ASSERT_TRUE(WaitForWrites({20, 30, 0, 20, 30, 0})) << p.Stderr();
  std::vector<json> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 3u);  // refused 11, delivered 22, then the buffered 11
  EXPECT_EQ(uploads[1][0]["value"], 22);
  ASSERT_EQ(uploads[2].size(), 1u);
  EXPECT_EQ(uploads[2][0]["value"], 11);
}

TEST_F(Handshake, CloudDownAndBufferUnwritableAnswersForty) {
  // The point buffer lives on a tiny file system that is filled once the
  // service has opened it.
  svc_.Prepare(
      "mkdir -p /var/lib/fl-buffer && mount -t tmpfs -o size=256k tmpfs /var/lib/fl-buffer");
  auto& p = StartService({{"TARVO_FEEDING_LOGGER_STORAGE_PATH", "/var/lib/fl-buffer/db"}});
  std::string fill =
      "nsenter -t " + std::to_string(p.pid()) +
      " -m sh -c 'dd if=/dev/zero of=/var/lib/fl-buffer/fill bs=4k 2>/dev/null; true'";
  ASSERT_EQ(std::system(fill.c_str()), 0);
  stub_->Respond(R"({"method":"POST","pathPrefix":"/v1/livedata","status":503})");
  sim_->PlayFeeding({{"amount", 11}, {"destinationName", "R1"}, {"feederName", "Feeder1"}});
  ASSERT_TRUE(WaitForWrites({20, 40})) << p.Stderr();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Contains(
            p.Stderr(),
            "msg=\"Error sending feeding point to Tarvo-API: failed to persist points for retry: ");
      },
      5s))
      << p.Stderr();
}

TEST_F(Handshake, WrongTypedRequestAndStandingTenAreNotHandled) {
  sim_->Set("requestStatus", "UInt16", 10);  // standing when the service starts
  auto& p = StartService();
  EXPECT_EQ(WrittenValues(), std::vector<int>{0});
  sim_->Set("requestStatus", "Int16", 10);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Contains(p.Stderr(),
                        "level=warning msg=\"Unexpected type for request status:int16\"");
      },
      5s))
      << p.Stderr();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(WrittenValues(), std::vector<int>{0});
  EXPECT_TRUE(Uploads().empty());
}

TEST_F(Handshake, BackToBackFeedingsAreBothHandledInOrder) {
  auto& p = StartService();
  sim_->PlayFeeding({{"amount", 31}, {"destinationName", "R1"}, {"feederName", "Feeder1"}});
  // The second 10 arrives while the first handshake is still running: it is
  // handled after it.
  ASSERT_TRUE(WaitForWrites({20}, 5s));
  std::this_thread::sleep_for(200ms);  // the first data block has been read
  sim_->Set("requestStatus", "UInt16", 0);
  sim_->PlayFeeding({{"amount", 32}, {"destinationName", "R2"}, {"feederName", "Feeder2"}});
  ASSERT_TRUE(WaitForWrites({30, 0, 20, 30, 0}, 20s)) << p.Stderr();
  std::vector<json> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0][0]["value"], 31);
  EXPECT_EQ(uploads[1][0]["value"], 32);
}

TEST_F(Handshake, FeedingAfterPlcRestartIsStillHandled) {
  auto& p = StartService();
  sim_->PlayFeeding({{"amount", 41}, {"destinationName", "R1"}, {"feederName", "Feeder1"}});
  ASSERT_TRUE(WaitForWrites({20, 30, 0})) << p.Stderr();
  sim_->Restart();
  std::this_thread::sleep_for(7s);  // the client reopens its channel every 5 s
  sim_->PlayFeeding({{"amount", 42}, {"destinationName", "R2"}, {"feederName", "Feeder2"}});
  ASSERT_TRUE(WaitForWrites({20, 30, 0, 20, 30, 0}, 30s)) << p.Stderr();
  EXPECT_EQ(Uploads().back()[0]["value"], 42);
}

}  // namespace
}  // namespace fl
