// The data-change subscription against the PLC simulator: what MonitorNode
// logs and subscribes, ordered one-at-a-time delivery, values without a
// value, refusals that end the process, and delivery that goes on through
// the same callback after a server restart, a dropped connection, an ended
// session (transfer) and a subscription that the server dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "intake/plc_options.h"
#include "intake/plc_source.h"
#include "opcua/client/opcua_client.h"
#include "opcua/client/subscription.h"
#include "opcua/client/value_text.h"
#include "testing/log_capture.h"
#include "testing/plc_sim.h"
#include "testing/testing.h"

namespace fl::opcua {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kStatusNode[] = "ns=3;s=\"LogFeedingData\".\"requestStatus\"";

std::string Driver() {
  return testing::BinaryDir() + "/tests/opcua/subscription/opcua_subscription_driver";
}

// What the callback saw: the values in order, the subscription ids, and
// whether two calls ever overlapped. A value listed in `sleep_on` makes the
// callback sleep before it returns.
class Calls {
 public:
  DataChangeCallback Callback() {
    return [this](Subscription& sub, const DataChangeMessage& msg) {
      if (msg.kind != DataChangeMessage::Kind::kChange)
        return;  // a reason to read the node, not a value
      if (inside_.fetch_add(1) != 0) overlapped_ = true;
      std::string value = ValueText(msg.value.value);
      if (value == sleep_on_) std::this_thread::sleep_for(milliseconds(1500));
      {
        std::lock_guard<std::mutex> lock(mu_);
        values_.push_back(value);
        subs_.push_back(sub.id());
        returned_.push_back(std::chrono::steady_clock::now());
      }
      inside_.fetch_sub(1);
    };
  }
  void SleepOn(std::string value) { sleep_on_ = std::move(value); }
  std::vector<std::string> values() const {
    std::lock_guard<std::mutex> lock(mu_);
    return values_;
  }
  bool Saw(const std::string& value) const {
    std::vector<std::string> v = values();
    return std::find(v.begin(), v.end(), value) != v.end();
  }
  bool WaitFor(const std::string& value, milliseconds timeout = seconds(20)) const {
    return testing::WaitUntil([&] { return Saw(value); }, timeout);
  }
  bool overlapped() const { return overlapped_.load(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> values_;
  std::vector<uint32_t> subs_;
  std::vector<std::chrono::steady_clock::time_point> returned_;
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
  std::string sleep_on_;
};

// A connected client on a fresh simulator; the tests subscribe through
// MonitorNode and the client is closed at the end.
class SubscriptionE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpcuaClientOptions options;
    options.endpoint_url = sim_.endpoint();
    options.log = intake::ServiceClientLog();
    options.connect_retry = milliseconds(200);
    options.keep_alive_interval = std::chrono::hours(1);  // the tests below cut connections
    options.reconnect_retry = milliseconds(300);
    oc_ = NewOpcuaClient(std::move(options)).value();
  }
  void TearDown() override { oc_->Close(); }

  void Subscribe(Calls& calls) {
    ASSERT_TRUE(intake::MonitorNodeLogged(*oc_, kStatusNode, calls.Callback()).ok());
  }
  void Set(int value) { sim_.Set("requestStatus", "UInt16", value); }
  // How many requests of `type` ("CreateSubscriptionRequest", ...) the
  // server has received.
  int Requests(const std::string& type) {
    int n = 0;
    for (const auto& request : sim_.Requests()) n += request.value("type", "") == type;
    return n;
  }

  testing::PlcSim sim_;
  Calls calls_;  // outlives the callback thread, which TearDown's Close joins
  std::unique_ptr<OpcuaClient> oc_;
};

TEST_F(SubscriptionE2eTest, ChangesReachTheCallbackAllInOrderOneAtATime) {
  Calls& calls = calls_;
  Set(0);
  Subscribe(calls);
  ASSERT_TRUE(calls.WaitFor("0"));  // the initial value
  // The item's server-side queue holds 10 changes per publishing interval
  // (1 s): stay below that rate.
  std::vector<std::string> want = {"0"};
  for (int v = 1; v <= 100; ++v) {
    Set(v);
    want.push_back(std::to_string(v));
    std::this_thread::sleep_for(milliseconds(110));
  }
  ASSERT_TRUE(calls.WaitFor("100"));
  EXPECT_EQ(calls.values(), want);
  EXPECT_FALSE(calls.overlapped());
}

TEST_F(SubscriptionE2eTest, ChangeDuringASleepingCallbackComesAfterItReturns) {
  Calls& calls = calls_;
  calls.SleepOn("1");
  Set(0);
  Subscribe(calls);
  ASSERT_TRUE(calls.WaitFor("0"));
  Set(1);
  std::this_thread::sleep_for(milliseconds(1200));  // published; the callback sleeps on it
  Set(2);
  ASSERT_TRUE(calls.WaitFor("2"));
  EXPECT_EQ(calls.values(), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_FALSE(calls.overlapped());
}

TEST_F(SubscriptionE2eTest, ValueWithoutValueReachesTheCallbackLoggedAsNil) {
  testing::LogCapture capture(log::Level::kDebug);
  Calls& calls = calls_;
  Set(3);
  Subscribe(calls);
  ASSERT_TRUE(calls.WaitFor("3"));
  sim_.Set("requestStatus", "Null", nullptr);
  ASSERT_TRUE(calls.WaitFor("<nil>"));
  bool logged = false;
  for (const auto& [level, text] : capture.LevelsAndMessages()) {
    if (level == log::Level::kDebug && text.find("[callback] sub=") == 0 &&
        text.find(StrCat(" node=", kStatusNode, " value=<nil>")) != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(SubscriptionE2eTest, CloseDeletesTheSubscription) {
  Calls& calls = calls_;
  Set(4);
  Subscribe(calls);
  ASSERT_TRUE(calls.WaitFor("4"));
  oc_->Close();
  // Deleted with the session: no more deliveries.
  Set(5);
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_FALSE(calls.Saw("5"));
}

TEST_F(SubscriptionE2eTest, DeliveryGoesOnAfterAServerRestart) {
  Calls& calls = calls_;
  Set(1);
  Subscribe(calls);
  ASSERT_TRUE(calls.WaitFor("1"));
  sim_.Restart();                   // sessions and subscriptions are gone; values stay
  Set(2);                           // while the client is still reconnecting
  ASSERT_TRUE(calls.WaitFor("2"));  // the re-created subscription's initial value
  Set(3);
  ASSERT_TRUE(calls.WaitFor("3"));
  EXPECT_EQ(calls.values(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_FALSE(calls.overlapped());
}

TEST_F(SubscriptionE2eTest, DeliveryGoesOnAfterADroppedConnectionWithoutLosingChanges) {
  Calls& calls = calls_;
  Set(1);
  Subscribe(calls);
  ASSERT_TRUE(calls.WaitFor("1"));
  sim_.Disconnect();  // the session and its subscription live on in the server
  for (int v = 2; v <= 4; ++v) {
    Set(v);
    std::this_thread::sleep_for(milliseconds(150));
  }
  ASSERT_TRUE(calls.WaitFor("4"));
  Set(5);
  ASSERT_TRUE(calls.WaitFor("5"));
  EXPECT_EQ(calls.values(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST_F(SubscriptionE2eTest, DroppedConnectionLogsItsPublishFailureOnce) {
  Calls& calls = calls_;
  Set(1);
  Subscribe(calls);
  ASSERT_TRUE(calls.WaitFor("1"));
  testing::LogCapture log(log::Level::kDebug);
  sim_.Disconnect();
  Set(2);
  ASSERT_TRUE(calls.WaitFor("2"));  // publishing resumed with the reconnection
  int failures = 0;
  for (const auto& [level, line] : log.LevelsAndMessages()) {
    failures += line.rfind("error: sub=0 err=publish: ", 0) == 0;
  }
  EXPECT_EQ(failures, 1);
}

TEST_F(SubscriptionE2eTest, SubscriptionOfAnEndedSessionIsTransferredToTheNewOne) {
  Calls& calls = calls_;
  Set(1);
  Subscribe(calls);
  ASSERT_TRUE(calls.WaitFor("1"));
  ASSERT_EQ(sim_.EndSessions(), 1);  // the subscription waits on the server
  Set(2);                            // queued there while the client reconnects
  ASSERT_TRUE(calls.WaitFor("2"));
  Set(3);
  ASSERT_TRUE(calls.WaitFor("3"));
  // The queued change, then the current value again (the transfer asks for
  // initial values), then the next change.
  std::vector<std::string> seen = calls.values();
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_FALSE(calls.overlapped());
  EXPECT_EQ(Requests("TransferSubscriptionsRequest"), 1);
  EXPECT_EQ(Requests("CreateSubscriptionRequest"), 1);  // carried over, not made again
}

TEST_F(SubscriptionE2eTest, SubscriptionDroppedByTheServerIsCreatedAgainOnce) {
  Calls& calls = calls_;
  Set(1);
  Subscribe(calls);
  ASSERT_TRUE(calls.WaitFor("1"));
  ASSERT_EQ(sim_.DeleteSubscriptions(), 1);  // the session and connection stay
  Set(2);
  ASSERT_TRUE(calls.WaitFor("2"));  // the re-created subscription's initial value
  Set(3);
  ASSERT_TRUE(calls.WaitFor("3"));
  EXPECT_EQ(calls.values(), (std::vector<std::string>{"1", "2", "3"}));
  // Every outstanding Publish was answered BadNoSubscription; one re-creation
  // answers them all.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(Requests("CreateSubscriptionRequest"), 2);
}

// ------------------------------------------------------- MonitorNode process

struct DriverRun {
  testing::TempDir dir;
  std::unique_ptr<testing::Subprocess> process;
};

// `text` as a quoted log field shows it: quotes and newlines escaped.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::unique_ptr<DriverRun> StartDriver(const std::string& endpoint, const std::string& node,
                                       int subscriptions) {
  auto run = std::make_unique<DriverRun>();
  run->process = std::make_unique<testing::Subprocess>(
      std::vector<std::string>{Driver(), endpoint, node, std::to_string(subscriptions)},
      std::map<std::string, std::string>{}, run->dir / "out", run->dir / "err");
  return run;
}

// The threads of this process that the OPC UA client started (they carry
// its names).
size_t ClientThreads() {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name.rfind("opcua-", 0) == 0;
  }
  return n;
}

// Close while the client is busy: it returns, every thread the client
// started is joined, and a call that was waiting fails.
class CloseTest : public ::testing::Test {
 protected:
  std::unique_ptr<OpcuaClient> Connect() {
    OpcuaClientOptions options;
    options.endpoint_url = sim_.endpoint();
    options.log = intake::ServiceClientLog();
    options.connect_retry = milliseconds(200);
    options.reconnect_retry = milliseconds(200);
    return NewOpcuaClient(std::move(options)).value();
  }
  testing::PlcSim sim_;
};

TEST_F(CloseTest, DuringAPendingRead) {
  std::unique_ptr<OpcuaClient> oc = Connect();
  sim_.Silence();  // the Read gets no answer: it is pending until Close ends it
  std::promise<void> calling;
  std::promise<Status> outcome;
  std::thread reader([&] {
    calling.set_value();
    outcome.set_value(oc->ReadValues({kStatusNode}).status());
  });
  calling.get_future().wait();
  auto started = std::chrono::steady_clock::now();
  oc->Close();
  reader.join();
  // Close's CloseSession waits for the silent server as long as the Read
  // does; the channel's close then fails whatever is still out.
  EXPECT_FALSE(outcome.get_future().get().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(12));
  EXPECT_EQ(ClientThreads(), 0u);
}

TEST_F(CloseTest, DuringAReconnection) {
  std::unique_ptr<OpcuaClient> oc = Connect();
  testing::LogCapture log(log::Level::kDebug);
  sim_.Kill();
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (const auto& [level, line] : log.LevelsAndMessages()) {
          if (line.rfind("OPCUA reconnection failed: ", 0) == 0) return true;
        }
        return false;
      },
      seconds(10)));
  auto started = std::chrono::steady_clock::now();
  oc->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(5));
  EXPECT_FALSE(oc->ReadValues({kStatusNode}).ok());
  EXPECT_EQ(ClientThreads(), 0u);
}

TEST_F(CloseTest, DuringACallback) {
  std::unique_ptr<OpcuaClient> oc = Connect();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  sim_.Set("requestStatus", "UInt16", 1);
  ASSERT_TRUE(
      intake::MonitorNodeLogged(*oc, kStatusNode, [&](Subscription&, const DataChangeMessage& msg) {
        if (ValueText(msg.value.value) != "2") return;
        entered.set_value();
        released.wait();
        (void)oc->ReadValues({kStatusNode});  // the handshake's next step
        returned = true;
      }).ok());
  sim_.Set("requestStatus", "UInt16", 2);
  ASSERT_EQ(entered.get_future().wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(ClientThreads(), 2u);  // the event loop and the subscription's callback thread
  std::thread closer([&] { oc->Close(); });
  release.set_value();
  closer.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(ClientThreads(), 0u);
}

TEST(MonitorNodeTest, FirstCallIsNumberOneAndItsItemHasHandle101) {
  testing::PlcSim sim;
  sim.Set("requestStatus", "UInt16", 0);
  std::unique_ptr<DriverRun> run = StartDriver(sim.endpoint(), kStatusNode, 1);
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return run->process->Stdout().find("value=0") != std::string::npos; }, seconds(20)))
      << run->process->Stderr();
  EXPECT_NE(run->process->Stdout().find("handles=101 value=0"), std::string::npos)
      << run->process->Stdout();
  std::string err = run->process->Stderr();
  EXPECT_NE(err.find(Escaped(StrCat("[MONITOR-START] #1 node=", kStatusNode))), std::string::npos)
      << err;
  EXPECT_NE(err.find(Escaped("[MONITOR-STACK] #1\ntask ")), std::string::npos) << err;
  // A frame of the stack trace: module and offset.
  EXPECT_NE(err.find("\\n  #0 opcua_subscription_driver+0x"), std::string::npos) << err;
  EXPECT_NE(err.find(Escaped(StrCat("Starting callback-based subscription [", kStatusNode, "]"))),
            std::string::npos)
      << err;
}

TEST(MonitorNodeTest, SubscribeFailuresEndTheProcessWithStatus1) {
  testing::PlcSim sim;
  const struct {
    const char* name;
    std::string node;
    int subscriptions;
    std::string want_in_log;
  } cases[] = {
      // The simulator allows 10 subscriptions per session: the 11th
      // create-subscription request is refused.
      {"create-subscription refused", kStatusNode, 11, "BadTooManySubscriptions"},
      {"node not on the server", "ns=3;s=\"LogFeedingData\".\"nope\"", 1, "BadNodeIdUnknown"},
      {"node id that does not parse", "ns=3;x=1", 1, "[MONITOR-START] #1 node=ns=3;x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<DriverRun> run = StartDriver(sim.endpoint(), c.node, c.subscriptions);
    std::optional<testing::ExitInfo> exit = run->process->Wait(seconds(30));
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 1);
    std::string err = run->process->Stderr();
    EXPECT_NE(err.find(Escaped(c.want_in_log)), std::string::npos) << err;
    EXPECT_NE(err.find("level=fatal"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace fl::opcua
