// The service binary speaking the notify protocol to a socket the test binds
// and hands over as $NOTIFY_SOCKET, as systemd does: READY=1 once start-up is
// complete, a STATUS= line that follows feedings and cloud outages, WATCHDOG=1
// pings while the PLC answers, STOPPING=1 on SIGINT.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testing/cloud_stub.h"
#include "testing/notify_receiver.h"
#include "testing/plc_sim.h"
#include "testing/service_rig.h"
#include "testing/testing.h"

namespace fl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CloudStub;
using testing::Contains;
using testing::IsolatedService;
using testing::NotifyReceiver;
using testing::PlcSim;

// Waits for a STATUS= line that contains every one of `parts`.
std::optional<std::string> WaitForStatus(NotifyReceiver& receiver,
                                         const std::vector<std::string>& parts,
                                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<std::string> line = receiver.WaitFor("STATUS=", left);
    if (!line) return std::nullopt;
    bool all = true;
    for (const std::string& part : parts) all = all && Contains(*line, part);
    if (all) return line;
  }
  return std::nullopt;
}

class NotifyE2e : public ::testing::Test {
 protected:
  void SetUp() override { Bind(NotifyReceiver::Kind::kPath); }
  void Bind(NotifyReceiver::Kind kind) {
    receiver_ = std::make_unique<NotifyReceiver>(kind, dir_.path());
  }

  std::map<std::string, std::string> PlcEnv(const PlcSim& sim, const CloudStub& stub) {
    return testing::PlcModeEnv(sim, stub, {{"NOTIFY_SOCKET", receiver_->address()}});
  }

  testing::TempDir dir_;
  std::unique_ptr<NotifyReceiver> receiver_;
  IsolatedService svc_;
};

class NotifyE2eSockets : public NotifyE2e,
                         public ::testing::WithParamInterface<NotifyReceiver::Kind> {};

// Ready once the delivery runs, not once the PLC answers: a PLC that is away
// is said in the status, and the supervisor's start time-out does not end
// the service.
TEST_P(NotifyE2eSockets, PlcModeIsReadyWhileThePlcIsAway) {
  Bind(GetParam());
  PlcSim sim;
  CloudStub stub;
  std::map<std::string, std::string> env = PlcEnv(sim, stub);
  env["OPCUA_PORT"] = std::to_string(testing::FreePort());
  auto& p = svc_.Start(env);
  EXPECT_TRUE(WaitForStatus(*receiver_, {"waiting for the PLC"}, 30s)) << p.Stderr();
  ASSERT_TRUE(receiver_->WaitFor("READY=1", 30s)) << p.Stderr();
  EXPECT_FALSE(Contains(p.Stderr(), "Starting log feeding watcher..."));

  p.Signal(SIGINT);
  EXPECT_TRUE(receiver_->WaitFor("STOPPING=1", 10s));
  auto exit = p.Wait(30s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited && exit->code == 0);
}

TEST_F(NotifyE2e, TestModeIsReadyOnceTheWatcherRuns) {
  auto& p = svc_.Start({{"NOTIFY_SOCKET", receiver_->address()},
                        {"TEST_MODE", "1"},
                        {"TARVO_API_CONNECTION_STRING", "http://127.0.0.1:9/v1"}});
  ASSERT_TRUE(receiver_->WaitFor("READY=1", 30s)) << p.Stderr();
  EXPECT_TRUE(Contains(p.Stderr(), "Starting log feeding watcher..."));
  // The cloud cannot be reached: the test feedings wait in the buffer.
  EXPECT_TRUE(WaitForStatus(*receiver_, {"test mode", "handled", "1 point waiting"}, 15s));
  p.Signal(SIGINT);
  EXPECT_TRUE(receiver_->WaitFor("STOPPING=1", 10s));
}

TEST_F(NotifyE2e, StatusFollowsFeedingsAndACloudOutage) {
  PlcSim sim;
  CloudStub stub;
  auto& p = svc_.Start(PlcEnv(sim, stub));
  ASSERT_TRUE(receiver_->WaitFor("READY=1", 30s)) << p.Stderr();
  // As a PLC does it: the next feeding's 10 only once the last handshake has
  // ended with its 0.
  auto ended = [&](size_t zeros) {
    return testing::WaitUntil(
        [&] {
          size_t n = 0;
          for (const testing::PlcWrite& w : sim.Writes()) n += w.value.get<int>() == 0;
          return n >= zeros;
        },
        15s);
  };

  sim.PlayFeeding(
      {{"materialId", 1}, {"amount", 100}, {"destinationName", "R1"}, {"feederName", "F1"}});
  EXPECT_TRUE(WaitForStatus(*receiver_, {"answered 30", "last upload", "0 points waiting"}, 15s))
      << p.Stderr();

  ASSERT_TRUE(ended(1)) << p.Stderr();
  stub.Respond(R"({"method":"POST","pathPrefix":"/v1/livedata","status":503})");
  sim.PlayFeeding(
      {{"materialId", 2}, {"amount", 200}, {"destinationName", "R1"}, {"feederName", "F1"}});
  EXPECT_TRUE(WaitForStatus(*receiver_, {"answered 30", "1 point waiting"}, 15s)) << p.Stderr();

  ASSERT_TRUE(ended(2)) << p.Stderr();
  stub.ClearRules();
  sim.PlayFeeding(
      {{"materialId", 3}, {"amount", 300}, {"destinationName", "R1"}, {"feederName", "F1"}});
  EXPECT_TRUE(WaitForStatus(*receiver_, {"answered 30", "0 points waiting"}, 15s)) << p.Stderr();
}

TEST_F(NotifyE2e, WatchdogPingsWhileThePlcAnswersAndStopsWhenItFallsSilent) {
  PlcSim sim;
  CloudStub stub;
  auto env = PlcEnv(sim, stub);
  env["WATCHDOG_USEC"] = "2000000";  // pings every 500 ms
  auto& p = svc_.Start(env);
  ASSERT_TRUE(receiver_->WaitFor("READY=1", 30s)) << p.Stderr();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(receiver_->WaitFor("WATCHDOG=1", 2s)) << "ping " << i;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);

  sim.Silence();
  // The keep-alive read due within 25 s goes unanswered: the pings stop before
  // the read's time-out ends the process with exit status 1.
  auto silenced = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> last_ping;
  while (!p.Wait(0ms) && std::chrono::steady_clock::now() - silenced < 60s) {
    if (receiver_->WaitFor("WATCHDOG=1", 1s)) last_ping = std::chrono::steady_clock::now();
  }
  auto exit = p.Wait(5s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited && exit->code == 1);
  ASSERT_TRUE(last_ping);
  // Exit came at least a few seconds after the last ping.
  EXPECT_GT(std::chrono::steady_clock::now() - *last_ping, 3s);
}

INSTANTIATE_TEST_SUITE_P(PathAndAbstractSockets, NotifyE2eSockets,
                         ::testing::Values(NotifyReceiver::Kind::kPath,
                                           NotifyReceiver::Kind::kAbstract),
                         [](const auto& info) {
                           return info.param == NotifyReceiver::Kind::kPath ? "Path" : "Abstract";
                         });

}  // namespace
}  // namespace fl
