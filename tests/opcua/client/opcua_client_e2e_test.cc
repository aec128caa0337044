// The client against the PLC simulator (a node-opcua server on 127.0.0.1):
// session settings as the server sees them, reads and writes of the feeding
// data block, concurrency, silent servers, the keep-alive and the connect
// loop (the last two through opcua_client_driver in a process of its own).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <latch>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "intake/plc_options.h"
#include "opcua/client/client_identity.h"
#include "opcua/client/endpoints.h"
#include "opcua/client/node_io.h"
#include "opcua/client/opcua_client.h"
#include "opcua/client/session.h"
#include "opcua/encoding/status_code.h"
#include "testing/log_capture.h"
#include "testing/plc_sim.h"
#include "testing/testing.h"

namespace fl::opcua {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::PlcSim;

std::string Node(const std::string& member) {
  return "ns=3;s=\"LogFeedingData\".\"" + member + "\"";
}

const std::vector<std::string> kBlock = {Node("materialId"), Node("amount"),
                                         Node("destinationName"), Node("feederName")};

const nlohmann::json kFeeding = {{"materialId", 12},        {"amount", 1500},
                                 {"destinationName", "F1"}, {"feederName", "Feeder A"},
                                 {"sourceName", "Silo 2"},  {"liquidVolume", 340}};

// NewOpcuaClient in this process for the plain session.
class PlainSessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<OpcuaClient> Connect(const PlcSim& sim) {
    return NewOpcuaClient(OpcuaClientOptions{.endpoint_url = sim.endpoint(),
                                             .log = intake::ServiceClientLog()})
        .value();
  }
};

TEST_F(PlainSessionTest, ServerSeesTheSessionSettingsAndTheClose) {
  PlcSim sim;
  testing::LogCapture log(log::Level::kDebug);
  auto before = std::chrono::system_clock::now();
  std::unique_ptr<OpcuaClient> oc = Connect(sim);
  EXPECT_TRUE(oc->connected());
  std::vector<std::pair<log::Level, std::string>> want_log = {
      {log::Level::kInfo, "Connecting to OPCUA"}, {log::Level::kInfo, "OPCUA connected"}};
  EXPECT_EQ(log.LevelsAndMessages(), want_log);
  oc->Close();
  EXPECT_FALSE(oc->connected());

  nlohmann::json requests = sim.Requests();
  ASSERT_EQ(requests.size(), 3u) << requests.dump(1);
  for (const nlohmann::json& r : requests) {
    EXPECT_EQ(r["timeoutHint"], 10000) << r.dump();
    EXPECT_EQ(r["securityPolicy"], "http://opcfoundation.org/UA/SecurityPolicy#None");
    EXPECT_EQ(r["securityMode"], "None");
  }
  const nlohmann::json& create = requests[0];
  ASSERT_EQ(create["type"], "CreateSessionRequest");
  EXPECT_EQ(create["endpointUrl"], sim.endpoint());
  EXPECT_EQ(create["requestedSessionTimeout"], 30000);
  EXPECT_EQ(create["clientNonceLength"], 32);
  EXPECT_EQ(create["clientCertificateLength"], 0);
  EXPECT_EQ(create["clientDescription"]["applicationUri"], kClientApplicationUri);
  EXPECT_EQ(create["clientDescription"]["productUri"], kClientProductUri);
  EXPECT_EQ(create["clientDescription"]["applicationName"]["text"], kClientApplicationName);
  EXPECT_TRUE(create["clientDescription"]["applicationName"]["locale"].is_null());
  EXPECT_EQ(create["clientDescription"]["applicationType"], 1);  // Client
  std::smatch m;
  std::string name = create["sessionName"];
  ASSERT_TRUE(std::regex_match(name, m, std::regex(std::string(kSessionNamePrefix) + "([0-9]+)")))
      << name;
  int64_t ns = std::stoll(m[1]);
  int64_t before_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  EXPECT_GE(ns, before_ns);
  EXPECT_LT(ns, before_ns + int64_t{60} * 1000000000);

  const nlohmann::json& activate = requests[1];
  ASSERT_EQ(activate["type"], "ActivateSessionRequest");
  EXPECT_EQ(activate["localeIds"], nlohmann::json::array({"en-us"}));
  EXPECT_EQ(activate["identityToken"]["type"], "AnonymousIdentityToken");
  // The None endpoint's anonymous token policy names it.
  EXPECT_EQ(activate["identityToken"]["policyId"], "anonymous");

  EXPECT_EQ(requests[2]["type"], "CloseSessionRequest");
  EXPECT_EQ(requests[2]["deleteSubscriptions"], true);
}

TEST_F(PlainSessionTest, EndpointsOfTheServer) {
  PlcSim sim;
  Result<std::vector<EndpointDescription>> endpoints = GetEndpoints(sim.endpoint());
  ASSERT_TRUE(endpoints.ok()) << endpoints.error().message();
  ASSERT_EQ(endpoints->size(), 2u);
  for (const EndpointDescription& e : *endpoints) EXPECT_EQ(e.endpoint_url, sim.endpoint());
  std::optional<EndpointDescription> secure =
      SelectEndpoint(*endpoints, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
                     MessageSecurityMode::kSignAndEncrypt);
  ASSERT_TRUE(secure.has_value());
  EXPECT_FALSE(secure->server_certificate.empty());
  ASSERT_EQ(secure->user_identity_tokens.size(), 1u);
  EXPECT_EQ(secure->user_identity_tokens[0].token_type, UserTokenType::kUserName);
  std::optional<EndpointDescription> plain = SelectEndpoint(
      *endpoints, "http://opcfoundation.org/UA/SecurityPolicy#None", MessageSecurityMode::kNone);
  ASSERT_TRUE(plain.has_value());
  EXPECT_LT(plain->security_level, secure->security_level);
}

TEST_F(PlainSessionTest, ReadsOfTheDataBlock) {
  PlcSim sim;
  sim.PlayFeeding(kFeeding);
  std::unique_ptr<OpcuaClient> oc = Connect(sim);

  // Four nodes, then six (with source name and liquid volume), in one request each.
  Result<std::vector<DataValue>> four = oc->ReadValues(kBlock);
  ASSERT_TRUE(four.ok()) << four.error().message();
  ASSERT_EQ(four->size(), 4u);
  EXPECT_EQ(*ValueAt<int16_t>(*four, 0, "MaterialId"), 12);
  EXPECT_EQ(*ValueAt<int32_t>(*four, 1, "Amount"), 1500);
  EXPECT_EQ(*ValueAt<std::string>(*four, 2, "DestinationName"), "F1");
  EXPECT_EQ(*ValueAt<std::string>(*four, 3, "FeederName"), "Feeder A");
  EXPECT_NE((*four)[0].source_timestamp.ticks, 0);  // both time stamps asked for
  EXPECT_NE((*four)[0].server_timestamp.ticks, 0);

  std::vector<std::string> six = kBlock;
  six.push_back(Node("sourceName"));
  six.push_back(Node("liquidVolume"));
  Result<std::vector<DataValue>> all = oc->ReadValues(six);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(*ValueAt<std::string>(*all, 4, "SourceName"), "Silo 2");
  EXPECT_EQ(*ValueAt<int32_t>(*all, 5, "LiquidVolume"), 340);

  // A first node that does not exist fails the read; a later one is passed on.
  Result<std::vector<DataValue>> first_bad = oc->ReadValues({Node("noSuchNode"), Node("amount")});
  ASSERT_FALSE(first_bad.ok());
  EXPECT_EQ(StatusCodeOf(first_bad.error()), kBadNodeIdUnknown);
  EXPECT_EQ(first_bad.error().message(), StatusCodeText(kBadNodeIdUnknown));
  Result<std::vector<DataValue>> third_bad =
      oc->ReadValues({Node("materialId"), Node("amount"), Node("noSuchNode"), Node("feederName")});
  ASSERT_TRUE(third_bad.ok()) << third_bad.error().message();
  EXPECT_EQ(ValueAt<std::string>(*third_bad, 2, "DestinationName").error().message(),
            "empty OPC UA value for DestinationName");

  // The three typed extraction errors on values the server really holds.
  sim.Set("amount", "Int16", 5);
  sim.Set("feederName", "Null", nullptr);
  Result<std::vector<DataValue>> odd = oc->ReadValues(kBlock);
  ASSERT_TRUE(odd.ok()) << odd.error().message();
  EXPECT_EQ(ValueAt<int32_t>(*odd, 1, "Amount").error().message(),
            "unexpected OPC UA type for Amount: int16");
  EXPECT_EQ(ValueAt<std::string>(*odd, 3, "FeederName").error().message(),
            "empty OPC UA value for FeederName");
  EXPECT_EQ(ValueAt<std::string>(*odd, 4, "SourceName").error().message(),
            "missing OPC UA value for SourceName");
  Result<std::vector<DataValue>> status = oc->ReadValues({Node("requestStatus")});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(ValueAt<int16_t>(*status, 0, "RequestStatus").error().message(),
            "unexpected OPC UA type for RequestStatus: uint16");

  // A node id that does not parse: nothing is sent.
  size_t sent = sim.Requests().size();
  EXPECT_FALSE(oc->ReadValues({Node("amount"), "ns=3;q=1"}).ok());
  EXPECT_EQ(sim.Requests().size(), sent);
  oc->Close();
}

TEST_F(PlainSessionTest, WritesOfTheRequestStatus) {
  PlcSim sim;
  std::unique_ptr<OpcuaClient> oc = Connect(sim);
  testing::LogCapture log(log::Level::kDebug);

  Result<uint32_t> written = oc->WriteValue(Node("requestStatus"), Variant(uint16_t{20}));
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(*written, kGood);
  std::vector<testing::PlcWrite> writes = sim.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].type, "UInt16");
  EXPECT_EQ(writes[0].value, 20);
  EXPECT_EQ(writes[0].status, 0u);
  EXPECT_EQ(sim.Values()["requestStatus"]["value"], 20);

  // Refused writes: the server's status comes back without an error, and a
  // warning names it.
  const struct {
    std::string node;
    Variant value;
    uint32_t want;
  } refusals[] = {
      {Node("requestStatus"), Variant(int32_t{30}), kBadTypeMismatch},
      {Node("readOnly"), Variant(uint16_t{30}), kBadNotWritable},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.node);
    Result<uint32_t> refused = oc->WriteValue(r.node, r.value);
    ASSERT_TRUE(refused.ok()) << refused.error().message();
    EXPECT_EQ(*refused, r.want);
  }
  std::vector<std::pair<log::Level, std::string>> want_log = {
      {log::Level::kDebug, "Writing Node: ns=3;s=\"LogFeedingData\".\"requestStatus\", Value: 20"},
      {log::Level::kDebug, "Writing Node: ns=3;s=\"LogFeedingData\".\"requestStatus\", Value: 30"},
      {log::Level::kWarning,
       "Write OPCUA Value failed with status: " + StatusCodeText(kBadTypeMismatch)},
      {log::Level::kDebug, "Writing Node: ns=3;s=\"LogFeedingData\".\"readOnly\", Value: 30"},
      {log::Level::kWarning,
       "Write OPCUA Value failed with status: " + StatusCodeText(kBadNotWritable)},
  };
  EXPECT_EQ(log.LevelsAndMessages(), want_log);
  EXPECT_EQ(sim.Values()["requestStatus"]["value"], 20);
  oc->Close();
}

// 200 reads at once from 200 threads; each asks for its own selection of the
// block, so an answer matched to the wrong request shows.
TEST_F(PlainSessionTest, TwoHundredReadsInFlightEachGetItsOwnAnswer) {
  PlcSim sim;
  sim.PlayFeeding(kFeeding);
  std::unique_ptr<OpcuaClient> oc = Connect(sim);
  const std::vector<std::pair<std::string, Variant>> nodes = {
      {Node("materialId"), Variant(int16_t{12})},
      {Node("amount"), Variant(int32_t{1500})},
      {Node("destinationName"), Variant(std::string("F1"))},
      {Node("feederName"), Variant(std::string("Feeder A"))},
      {Node("sourceName"), Variant(std::string("Silo 2"))},
      {Node("liquidVolume"), Variant(int32_t{340})},
      {Node("requestStatus"), Variant(uint16_t{10})},
  };
  constexpr int kReads = 200;
  std::latch start(kReads);
  std::vector<std::string> failures(kReads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReads; ++i) {
    threads.emplace_back([&, i] {
      std::vector<size_t> picked;  // 1 to 7 nodes, rotated by i
      for (int k = 0; k <= i % 7; ++k) picked.push_back((i + k * 3) % nodes.size());
      std::vector<std::string> ids;
      for (size_t p : picked) ids.push_back(nodes[p].first);
      start.arrive_and_wait();
      Result<std::vector<DataValue>> values = oc->ReadValues(ids);
      if (!values.ok()) {
        failures[i] = values.error().message();
        return;
      }
      for (size_t k = 0; k < picked.size(); ++k) {
        if (!((*values)[k].value == nodes[picked[k]].second))
          failures[i] = "wrong value at " + std::to_string(k);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kReads; ++i) EXPECT_EQ(failures[i], "") << "read " << i;
  size_t reads = 0;
  for (const nlohmann::json& r : sim.Requests()) reads += r["type"] == "ReadRequest";
  EXPECT_EQ(reads, static_cast<size_t>(kReads));
  oc->Close();
}

// A session whose server stops answering without closing: requests end with
// BadTimeout 10 s (plus 250 ms of grace) after they were sent, and so does
// the close at shutdown; nothing hangs.
TEST_F(PlainSessionTest, SilentServerTimesOut) {
  PlcSim sim;
  std::unique_ptr<OpcuaClient> oc = Connect(sim);
  sim.Silence();
  testing::LogCapture log(log::Level::kDebug);
  auto started = steady_clock::now();
  std::thread writer([&] {
    Result<uint32_t> written = oc->WriteValue(Node("requestStatus"), Variant(uint16_t{20}));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(StatusCodeOf(written.error()), kBadTimeout);
    EXPECT_TRUE(written.error().IsUnavailable());
  });
  Result<std::vector<DataValue>> read = oc->ReadValues(kBlock);
  writer.join();
  auto took = steady_clock::now() - started;
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(StatusCodeOf(read.error()), kBadTimeout);
  EXPECT_GE(took, milliseconds(10000));
  EXPECT_LT(took, milliseconds(13000));
  bool warned = false;
  for (const auto& [level, line] : log.LevelsAndMessages()) {
    warned |= level == log::Level::kWarning &&
              line == "Write OPCUA Value failed: " + StatusCodeText(kBadTimeout);
  }
  EXPECT_TRUE(warned);

  started = steady_clock::now();
  oc->Close();
  EXPECT_LT(steady_clock::now() - started, milliseconds(12000));
}

// A server that accepts the TCP connection and then says nothing at all:
// the connection attempt gives up with an error, it does not hang.
TEST(SilentListenerTest, ConnectGivesUp) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "opc.tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  SessionOptions options;
  options.endpoint_url = url;
  Session client(options);
  auto started = steady_clock::now();
  Status status = client.Connect();
  auto took = steady_clock::now() - started;
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(client.connected());
  EXPECT_LT(took, milliseconds(12000));
  EXPECT_FALSE(client.Read(ReadRequest()).ok());
  close(listener);
}

std::string Driver() { return testing::BinaryDir() + "/tests/opcua/client/opcua_client_driver"; }

// The keep-alive reads the server's time one interval after "OPCUA connected"
// and then every interval; once the server is gone the read fails and the
// process ends with status 1 and a fatal line.
TEST(KeepAliveProcessTest, ServerGoneEndsTheProcessWithStatusOne) {
  PlcSim sim;
  testing::TempDir dir;
  testing::Subprocess driver({Driver(), sim.endpoint(), "--keep-alive-ms", "3000"}, {}, dir / "out",
                             dir / "err");
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return driver.Stdout().find("driver: connected") != std::string::npos; }, seconds(20)))
      << driver.Stderr();
  sim.Kill();
  // Losing the connection alone does not end the process; the next
  // keep-alive read does.
  EXPECT_FALSE(driver.Wait(milliseconds(1500)).has_value());
  // Within the interval, plus the read's own timeout should the read wait
  // for a repair of the connection.
  std::optional<testing::ExitInfo> exit = driver.Wait(seconds(25));
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  EXPECT_EQ(::fl::testing::CountOf(driver.Stderr(), "level=fatal"), 1u) << driver.Stderr();
}

// Nothing listens at first: "Connecting to OPCUA" and a warning every 5 s
// until the server comes up, then "OPCUA connected". An interrupt then runs
// the shutdown close.
TEST(ConnectLoopProcessTest, WaitsForAServerThatStartsLate) {
  int port = testing::FreePort();
  std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
  testing::TempDir dir;
  auto started = steady_clock::now();
  testing::Subprocess driver({Driver(), url}, {}, dir / "out", dir / "err");
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return ::fl::testing::CountOf(driver.Stderr(), "msg=\"Connecting to OPCUA\"") >= 2; },
      seconds(20)));
  EXPECT_GE(steady_clock::now() - started, milliseconds(4900));  // 5 s between attempts
  EXPECT_GE(::fl::testing::CountOf(driver.Stderr(), "level=warning"), 1u) << driver.Stderr();
  EXPECT_EQ(driver.Stdout(), "");

  PlcSim sim(testing::PlcSimOptions{.port = port});
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return driver.Stdout().find("driver: connected") != std::string::npos; }, seconds(20)))
      << driver.Stderr();
  EXPECT_NE(driver.Stderr().find("msg=\"OPCUA connected\""), std::string::npos);

  driver.Signal(SIGINT);
  std::optional<testing::ExitInfo> exit = driver.Wait(seconds(15));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
  EXPECT_NE(driver.Stdout().find("driver: closed"), std::string::npos);
  nlohmann::json requests = sim.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["type"], "CloseSessionRequest");
}

}  // namespace
}  // namespace fl::opcua
