// `feeding-logger check` against the PLC simulator and the cloud stub, run as
// the real binary with isolated system directories. Every run must end with
// the right status and the line that names the fault, and leave everything
// as it was: no write at the PLC, no session left open, no upload, no file in
// the system directories or the working directory, no secret in the output.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "delivery/point_buffer.h"
#include "opcua/secure/server_certificate.h"
#include "testing/cloud_stub.h"
#include "testing/plc_sim.h"
#include "testing/tcp_relay.h"
#include "testing/testing.h"

namespace fl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CloudStub;
using testing::IsolatedService;
using testing::PlcSim;
using testing::PlcSimOptions;

constexpr char kToken[] = "secret-token-4711";
constexpr char kPassword[] = "right-horse-battery";

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

struct CheckRun {
  int status = -1;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

class Check : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new PlcSim();
    stub_ = new CloudStub();
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete stub_;
  }
  void SetUp() override { stub_->ClearRules(); }

  // The settings of a gateway that reaches `sim` and the stub.
  static std::map<std::string, std::string> Env(const PlcSim& sim) {
    return {{"TEST_MODE", "0"},
            {"OPCUA_IP_ADDRESS", "127.0.0.1"},
            {"OPCUA_PORT", std::to_string(sim.port())},
            {"TARVO_API_CONNECTION_STRING", stub_->base_url()},
            {"TARVO_CLIENT_ID", "gw1"},
            {"TARVO_API_TOKEN", kToken}};
  }

  // Runs `feeding-logger check <args>` to its end (at most a minute).
  CheckRun Run(std::map<std::string, std::string> env, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {testing::BinaryDir() + "/feeding-logger", "check"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto start = std::chrono::steady_clock::now();
    testing::Subprocess& p = svc_.Start(std::move(env), argv);
    std::optional<testing::ExitInfo> exit = p.Wait(60s);
    CheckRun run;
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    run.out = p.Stdout();
    run.err = p.Stderr();
    if (exit.has_value() && exit->exited) run.status = exit->code;
    return run;
  }

  // Files under the isolated system directories and the working directory.
  std::set<std::string> FilesLeft() {
    std::set<std::string> files;
    for (const std::string& dir : {svc_.root() + "/upper", svc_.workdir()}) {
      if (!std::filesystem::exists(dir)) continue;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_directory()) files.insert(e.path().lexically_relative(svc_.root()).string());
      }
    }
    return files;
  }

  // What every run must leave behind: nothing.
  void ExpectNoTrace(const CheckRun& run, PlcSim& sim, const std::set<std::string>& prepared = {}) {
    EXPECT_EQ(FilesLeft(), prepared);
    EXPECT_TRUE(sim.Writes().empty());
    int sessions = 0;
    for (const json& r : sim.Requests()) {
      EXPECT_NE(r["type"], "WriteRequest") << r.dump();
      if (r["type"] == "CreateSessionRequest") ++sessions;
      if (r["type"] == "CloseSessionRequest") --sessions;
    }
    EXPECT_EQ(sessions, 0) << "sessions left open";
    for (const json& r : json::parse(stub_->Requests())) EXPECT_NE(r["method"], "POST");
    for (const char* secret : {kToken, kPassword}) {
      EXPECT_FALSE(Contains(run.out + run.err, secret)) << secret;
    }
  }

  static PlcSim* sim_;
  static CloudStub* stub_;
  IsolatedService svc_;
};

PlcSim* Check::sim_ = nullptr;
CloudStub* Check::stub_ = nullptr;

TEST_F(Check, AllGoodPassesAndNamesEveryNode) {
  CheckRun run = Run(Env(*sim_));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const char* line :
       {"ok    settings: not found: defaults; from the environment: OPCUA_IP_ADDRESS",
        "ok    node map: not found: defaults", "ok    plc session: plain session",
        "ok    plc clock:",
        "ok    node RequestStatus: ns=3;s=\"LogFeedingData\".\"requestStatus\": UInt16, value 0",
        "writable by our user", "ok    node MaterialId: ns=3;s=\"LogFeedingData\".\"materialId\"",
        "ok    node Amount: ns=3;s=\"LogFeedingData\".\"amount\": Int32",
        "ok    node DestinationName:", "ok    node FeederName:",
        "ok    node SourceName: not configured", "ok    cloud credentials:",
        "ok    point buffer: ./storage/feeding-logger-db: not there yet",
        "ok    log directory:", "0 failed\n"}) {
    EXPECT_TRUE(Contains(run.out, line)) << line << "\n" << run.out;
  }
  ExpectNoTrace(run, *sim_);

  CheckRun as_json = Run(Env(*sim_), {"--json"});
  EXPECT_EQ(as_json.status, 0);
  json report = json::parse(as_json.out);
  EXPECT_EQ(report["ok"], true);
  std::set<std::string> names;
  for (const json& c : report["checks"]) {
    EXPECT_EQ(c["ok"], true) << c.dump();
    EXPECT_TRUE(c["detail"].is_string());
    names.insert(c["name"].get<std::string>());
  }
  for (const char* name :
       {"settings", "node map", "plc endpoint", "plc session", "plc clock", "node RequestStatus",
        "node Amount", "cloud connection", "cloud credentials", "point buffer", "error reports"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
}

TEST_F(Check, NodeOfTheWrongTypeNamesTypeFoundAndNeeded) {
  sim_->Set("amount", "Int16", 5);
  CheckRun run = Run(Env(*sim_));
  sim_->Set("amount", "Int32", 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(run.out,
                       "FAIL  node Amount: ns=3;s=\"LogFeedingData\".\"amount\": holds Int16, the "
                       "handshake needs Int32"))
      << run.out;
  EXPECT_TRUE(Contains(run.out, "ok    node MaterialId:")) << run.out;
  ExpectNoTrace(run, *sim_);
}

TEST_F(Check, NodeIdThePlcDoesNotKnow) {
  const std::string map = "/etc/tarvo-gateway/feeding-logger-nodes.yaml";
  svc_.Prepare(
      "mkdir -p /etc/tarvo-gateway && printf 'LogFeedingNode:\\n  FeederName: "
      "ns=3;s=\"LogFeedingData\".\"feedrName\"\\n' > " +
      map);
  CheckRun run = Run(Env(*sim_));
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(run.out, "ok    node map: read " + map)) << run.out;
  EXPECT_TRUE(Contains(run.out,
                       "FAIL  node FeederName: ns=3;s=\"LogFeedingData\".\"feedrName\": the PLC "
                       "does not know this node id"))
      << run.out;
  ExpectNoTrace(run, *sim_, {"upper/etc/tarvo-gateway/feeding-logger-nodes.yaml"});
}

TEST_F(Check, ReadOnlyRequestStatusFailsWithoutAWrite) {
  PlcSim sim(PlcSimOptions{.extra_args = {"--read-only-request-status"}});
  CheckRun run = Run(Env(sim));
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(run.out, "FAIL  node RequestStatus:")) << run.out;
  EXPECT_TRUE(Contains(run.out, "UserAccessLevel read-only: not writable by our user")) << run.out;
  ExpectNoTrace(run, sim);
}

TEST_F(Check, SecurePlcAcceptsTheRightPasswordAndRefusesAWrongOne) {
  PlcSim sim(PlcSimOptions{.user = "operator", .password = kPassword});
  std::map<std::string, std::string> env = Env(sim);
  env["OPCUA_TLS_ENABLED"] = "true";
  env["OPCUA_USERNAME"] = "operator";
  env["OPCUA_PASSWORD"] = kPassword;
  CheckRun good = Run(env);
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_TRUE(Contains(good.out, "ok    plc certificate: SHA-1 ")) << good.out;
  EXPECT_TRUE(Contains(good.out, "nothing trusted yet: the first secure session keeps it"))
      << good.out;
  EXPECT_TRUE(Contains(good.out,
                       "ok    plc session: secure session (Basic256Sha256, "
                       "SignAndEncrypt, user 'operator') accepted"))
      << good.out;
  ExpectNoTrace(good, sim);

  env["OPCUA_PASSWORD"] = "wrong-password";
  CheckRun bad = Run(env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(Contains(bad.out,
                       "FAIL  plc session: secure session (Basic256Sha256, "
                       "SignAndEncrypt, user 'operator') refused"))
      << bad.out;
  EXPECT_TRUE(Contains(bad.out, "check opcua_username and opcua_password")) << bad.out;
  EXPECT_FALSE(Contains(bad.out + bad.err, "wrong-password"));
  ExpectNoTrace(bad, sim);

  // The service trusts another PLC's certificate: the check says so and
  // tries no session, so the password goes nowhere.
  testing::WriteFile(svc_.workdir() + "/trusted-plc.pem",
                     opcua::CertificatePem(sim_->CertificateDer()));
  env["OPCUA_PASSWORD"] = kPassword;
  size_t requests = sim.Requests().size();
  CheckRun untrusted = Run(env);
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_TRUE(Contains(untrusted.out,
                       "FAIL  plc certificate: The PLC presents a certificate other than the "
                       "trusted one"))
      << untrusted.out;
  EXPECT_TRUE(Contains(untrusted.out, "FAIL  plc session: not tried")) << untrusted.out;
  json after = sim.Requests();
  for (size_t i = requests; i < after.size(); ++i) {
    EXPECT_NE(after[i]["type"], "CreateSessionRequest");
    EXPECT_NE(after[i]["type"], "ActivateSessionRequest");
  }
  ExpectNoTrace(untrusted, sim, {"wd/trusted-plc.pem"});
}

// The policy setting reaches the check: the policy of a PLC that offers only
// a newer one is taken; a required policy the PLC does not offer and an
// unknown name fail with what to change, and no session is tried.
TEST_F(Check, SecurePolicyOfThePlcOrOfTheSettings) {
  PlcSim sim(PlcSimOptions{.user = "operator",
                           .password = kPassword,
                           .extra_args = {"--security-policies", "Aes256_Sha256_RsaPss"}});
  std::map<std::string, std::string> env = Env(sim);
  env["OPCUA_TLS_ENABLED"] = "true";
  env["OPCUA_USERNAME"] = "operator";
  env["OPCUA_PASSWORD"] = kPassword;
  CheckRun newer = Run(env);
  EXPECT_EQ(newer.status, 0) << newer.out << newer.err;
  EXPECT_TRUE(Contains(newer.out,
                       "ok    plc session: secure session (Aes256_Sha256_RsaPss, "
                       "SignAndEncrypt, user 'operator') accepted"))
      << newer.out;
  ExpectNoTrace(newer, sim);

  const struct {
    std::string setting, line;
  } refused[] = {
      {"Aes128_Sha256_RsaOaep",
       "FAIL  plc session: the PLC offers no endpoint with Aes128_Sha256_RsaOaep and "
       "SignAndEncrypt; enable it on the PLC or change opcua_security_policy"},
      {"Basic256",
       "FAIL  plc session: opcua_security_policy: 'Basic256' is none of Basic256Sha256, "
       "Aes256_Sha256_RsaPss, Aes128_Sha256_RsaOaep"},
  };
  for (const auto& c : refused) {
    env["OPCUA_SECURITY_POLICY"] = c.setting;
    size_t requests = sim.Requests().size();
    CheckRun run = Run(env);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.out, c.line)) << run.out;
    json after = sim.Requests();
    for (size_t i = requests; i < after.size(); ++i) {
      EXPECT_NE(after[i]["type"], "CreateSessionRequest");
    }
    ExpectNoTrace(run, sim);
  }
}

// The check connects to the endpoint of the one answer it judged: a relay that
// hands the next connection to an impostor (another certificate) gets that
// impostor no session and no password.
TEST_F(Check, ImpostorBehindTheSecondConnectionGetsNoSession) {
  PlcSim plc(PlcSimOptions{.user = "operator", .password = kPassword});
  PlcSim impostor(PlcSimOptions{.user = "operator", .password = kPassword});
  std::map<std::string, std::string> env = Env(plc);
  env["OPCUA_TLS_ENABLED"] = "true";
  env["OPCUA_USERNAME"] = "operator";
  env["OPCUA_PASSWORD"] = kPassword;
  testing::WriteFile(svc_.workdir() + "/trusted-plc.pem",
                     opcua::CertificatePem(plc.CertificateDer()));
  {
    // Through a relay to the PLC alone, the check passes.
    testing::TcpRelay relay([&](int) { return plc.port(); });
    env["OPCUA_PORT"] = std::to_string(relay.port());
    CheckRun run = Run(env);
    EXPECT_EQ(run.status, 0) << run.out;
  }
  testing::TcpRelay relay(
      [&](int connection) { return connection == 0 ? plc.port() : impostor.port(); });
  env["OPCUA_PORT"] = std::to_string(relay.port());
  CheckRun run = Run(env);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(Contains(run.out, "ok    plc certificate: SHA-1 ")) << run.out;
  EXPECT_TRUE(Contains(run.out, "FAIL  plc session: secure session (Basic256Sha256, ")) << run.out;
  for (const json& r : impostor.Requests()) {
    EXPECT_NE(r["type"], "CreateSessionRequest");
    EXPECT_NE(r["type"], "ActivateSessionRequest");
  }
  EXPECT_FALSE(Contains(run.out + run.err, kPassword));
}

// The buffer is read from a copy: its files stay byte for byte as they were.
TEST_F(Check, PointBufferIsCountedWithoutBeingTouched) {
  const std::string dir = svc_.workdir() + "/storage/feeding-logger-db";
  {
    auto buffer = delivery::PointBuffer::Open(dir);
    ASSERT_TRUE(buffer.ok()) << buffer.error().message();
    std::vector<delivery::DataPoint> points(3);
    const char* times[] = {"2024-05-02T08:00:00Z", "2024-05-01T12:34:56Z", "2024-05-03T09:00:00Z"};
    for (size_t i = 0; i < points.size(); ++i) {
      points[i].measurement = "logFeeding";
      points[i].time = times[i];
      points[i].value = 100.0 * static_cast<double>(i + 1);
    }
    ASSERT_TRUE((*buffer)->SavePoints(points).ok());
  }
  auto contents = [&dir] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      files[e.path().string()] = testing::ReadFile(e.path().string());
    }
    return files;
  };
  const std::map<std::string, std::string> before = contents();
  std::set<std::string> files = FilesLeft();

  CheckRun run = Run(Env(*sim_));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(Contains(run.out,
                       "ok    point buffer: ./storage/feeding-logger-db: 3 points "
                       "waiting, the oldest "))
      << run.out;
  EXPECT_TRUE(Contains(run.out, " old (2024-05-01T12:34:56Z); ")) << run.out;
  EXPECT_EQ(contents(), before);
  ExpectNoTrace(run, *sim_, files);
}

TEST_F(Check, PlcNotThere) {
  std::map<std::string, std::string> env = Env(*sim_);
  env["OPCUA_PORT"] = std::to_string(testing::FreePort());
  CheckRun run = Run(env);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(
      run.out, "FAIL  plc endpoint: opc.tcp://127.0.0.1:" + env["OPCUA_PORT"] + " does not answer"))
      << run.out;
  EXPECT_TRUE(Contains(run.out, "ok    cloud credentials:")) << run.out;
  ExpectNoTrace(run, *sim_);
}

TEST_F(Check, SilentPlcEndsWithinTheBound) {
  PlcSim sim;
  sim.Silence();
  CheckRun run = Run(Env(sim));
  EXPECT_EQ(run.status, 1);
  EXPECT_LT(run.took, 20s);
  EXPECT_TRUE(Contains(run.out, "FAIL  plc endpoint: opc.tcp://127.0.0.1:" +
                                    std::to_string(sim.port()) + " does not answer"))
      << run.out;
  ExpectNoTrace(run, sim);
}

TEST_F(Check, CloudRefusingTheToken) {
  stub_->Respond(R"({"method":"GET","pathPrefix":"/v1/feeding","status":401})");
  CheckRun run = Run(Env(*sim_));
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(run.out, "ok    cloud connection:")) << run.out;
  EXPECT_TRUE(Contains(run.out,
                       "FAIL  cloud credentials: the substrate-list request was answered 401 "
                       "Unauthorized: token or client id refused"))
      << run.out;
  ExpectNoTrace(run, *sim_);
}

TEST_F(Check, HangingCloudEndsWithinTheBound) {
  stub_->Respond(R"({"method":"GET","pathPrefix":"/v1/feeding","hang":true})");
  CheckRun run = Run(Env(*sim_));
  EXPECT_EQ(run.status, 1);
  EXPECT_LT(run.took, 20s);
  EXPECT_TRUE(Contains(run.out, "FAIL  cloud connection: " + stub_->base_url() + ": no answer"))
      << run.out;
  EXPECT_TRUE(Contains(run.out, "ok    node RequestStatus:")) << run.out;
  ExpectNoTrace(run, *sim_);
  std::printf("check against a hanging cloud took %lld ms\n",
              static_cast<long long>(run.took.count()));
}

TEST_F(Check, TestModeSkipsThePlcAndAnUnknownWordIsAUsageError) {
  std::map<std::string, std::string> env = Env(*sim_);
  env["TEST_MODE"] = "1";
  CheckRun run = Run(env);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(Contains(run.out, "ok    plc: test mode: the PLC checks are skipped")) << run.out;
  EXPECT_FALSE(Contains(run.out, "node RequestStatus"));

  CheckRun usage = Run(env, {"--jsn"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_TRUE(Contains(usage.err, "unknown argument '--jsn'")) << usage.err;
  EXPECT_TRUE(Contains(usage.err, "Usage: feeding-logger check [--json]")) << usage.err;
}

}  // namespace
}  // namespace fl
