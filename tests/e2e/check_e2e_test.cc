// `feeding-logger check` against the PLC simulator and the cloud stub, run as
// the real binary with isolated system directories. Every run must end with
// the right status and the line that names the fault, and leave everything
// as it was: no write at the PLC, no session left open, no upload, no file in
// the system directories or the working directory, no secret in the output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "opcua/secure/server_certificate.h"
#include "store/point_buffer.h"
#include "testing/cloud_stub.h"
#include "testing/plc_sim.h"
#include "testing/tcp_relay.h"
#include "testing/testing.h"

namespace fl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CloudStub;
using testing::Contains;
using testing::IsolatedService;
using testing::PlcSim;
using testing::PlcSimOptions;

constexpr char kToken[] = "secret-token-4711";
constexpr char kPassword[] = "right-horse-battery";
// The gateway's pin file, and where a test finds it under the isolated root.
constexpr char kPin[] = "/var/lib/tarvo-gateway/feeding-logger/trusted-plc.pem";
constexpr char kPinLeft[] = "upper/var-lib/tarvo-gateway/feeding-logger/trusted-plc.pem";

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

  // Makes `der` the gateway's trusted PLC certificate, as the service or
  // `check --trust` would have kept it.
  void Pin(const std::string& der) {
    const std::string file = svc_.Upper(kPin);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    testing::WriteFile(file, opcua::CertificatePem(der));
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

// With nothing trusted the check shows the PLC's certificate, says how to
// accept it and sends no password: it never trusts on first use. Once the
// certificate is trusted, the right password passes and a wrong one fails;
// another PLC's certificate trusted tries no session.
TEST_F(Check, SecurePlcIsJudgedBeforeThePasswordIsSent) {
  PlcSim sim(PlcSimOptions{.user = "operator", .password = kPassword});
  std::map<std::string, std::string> env = Env(sim);
  env["OPCUA_TLS_ENABLED"] = "true";
  env["OPCUA_USERNAME"] = "operator";
  env["OPCUA_PASSWORD"] = kPassword;
  auto no_session_since = [&](size_t requests) {
    json after = sim.Requests();
    for (size_t i = requests; i < after.size(); ++i) {
      EXPECT_NE(after[i]["type"], "CreateSessionRequest");
      EXPECT_NE(after[i]["type"], "ActivateSessionRequest");
    }
  };
  size_t requests = sim.Requests().size();
  CheckRun unjudged = Run(env);
  EXPECT_EQ(unjudged.status, 1);
  EXPECT_TRUE(Contains(unjudged.out, "FAIL  plc certificate: SHA-1 ")) << unjudged.out;
  EXPECT_TRUE(Contains(unjudged.out,
                       "; no PLC certificate is trusted yet (none is configured in "
                       "opcua_server_certificate, none is kept in " +
                           std::string(kPin) +
                           "): compare its SHA-1 thumbprint with the one the PLC's engineering "
                           "tool shows, then accept it with `feeding-logger check --trust`"))
      << unjudged.out;
  EXPECT_TRUE(Contains(unjudged.out,
                       "FAIL  plc session: not tried: no PLC certificate is trusted yet, so the "
                       "password is not sent"))
      << unjudged.out;
  no_session_since(requests);
  ExpectNoTrace(unjudged, sim);

  Pin(sim.CertificateDer());
  CheckRun good = Run(env);
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_TRUE(Contains(good.out, "ok    plc certificate: SHA-1 ")) << good.out;
  EXPECT_TRUE(Contains(good.out, "; the trusted one (" + std::string(kPin) + ")")) << good.out;
  EXPECT_TRUE(Contains(good.out,
                       "ok    plc session: secure session (Basic256Sha256, "
                       "SignAndEncrypt, user 'operator') accepted"))
      << good.out;
  ExpectNoTrace(good, sim, {kPinLeft});

  env["OPCUA_PASSWORD"] = "wrong-password";
  CheckRun bad = Run(env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(Contains(bad.out,
                       "FAIL  plc session: secure session (Basic256Sha256, "
                       "SignAndEncrypt, user 'operator') refused"))
      << bad.out;
  EXPECT_TRUE(Contains(bad.out, "check opcua_username and opcua_password")) << bad.out;
  EXPECT_FALSE(Contains(bad.out + bad.err, "wrong-password"));
  ExpectNoTrace(bad, sim, {kPinLeft});

  // The service trusts another PLC's certificate: the check says so and
  // tries no session, so the password goes nowhere.
  Pin(sim_->CertificateDer());
  env["OPCUA_PASSWORD"] = kPassword;
  requests = sim.Requests().size();
  CheckRun untrusted = Run(env);
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_TRUE(Contains(untrusted.out,
                       "FAIL  plc certificate: The PLC presents a certificate other than the "
                       "trusted one"))
      << untrusted.out;
  EXPECT_TRUE(Contains(untrusted.out, "FAIL  plc session: not tried")) << untrusted.out;
  no_session_since(requests);
  ExpectNoTrace(untrusted, sim, {kPinLeft});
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
  Pin(sim.CertificateDer());
  CheckRun newer = Run(env);
  EXPECT_EQ(newer.status, 0) << newer.out << newer.err;
  EXPECT_TRUE(Contains(newer.out,
                       "ok    plc session: secure session (Aes256_Sha256_RsaPss, "
                       "SignAndEncrypt, user 'operator') accepted"))
      << newer.out;
  ExpectNoTrace(newer, sim, {kPinLeft});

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
    ExpectNoTrace(run, sim, {kPinLeft});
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
  Pin(plc.CertificateDer());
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

// Three points, the oldest of 2024-05-01T12:34:56Z.
std::vector<point::DataPoint> ThreePoints() {
  std::vector<point::DataPoint> points(3);
  const char* times[] = {"2024-05-02T08:00:00Z", "2024-05-01T12:34:56Z", "2024-05-03T09:00:00Z"};
  for (size_t i = 0; i < points.size(); ++i) {
    points[i].measurement = "logFeeding";
    points[i].time = times[i];
    points[i].value = 100.0 * static_cast<double>(i + 1);
  }
  return points;
}

// The buffer is read from a copy: its files stay byte for byte as they were.
TEST_F(Check, PointBufferIsCountedWithoutBeingTouched) {
  const std::string dir = svc_.workdir() + "/storage/feeding-logger-db";
  {
    auto buffer = store::PointBuffer::Open(dir);
    ASSERT_TRUE(buffer.ok()) << buffer.error().message();
    ASSERT_TRUE((*buffer)->SavePoints(ThreePoints()).ok());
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

// A store the service holds (this process plays the service: it holds the
// store's lock) is never copied: no temporary directory is there to copy it
// to. Its figures are those of the status file when the holder wrote it;
// otherwise the line passes and says that none were published.
TEST_F(Check, HeldPointBufferShowsThePublishedFiguresOnly) {
  const std::string dir = svc_.workdir() + "/storage/feeding-logger-db";
  auto held = store::PointBuffer::Open(dir);
  ASSERT_TRUE(held.ok()) << held.error().message();
  ASSERT_TRUE((*held)->SavePoints(ThreePoints()).ok());
  const std::string pid = std::to_string(::getpid());
  const std::string line =
      "ok    point buffer: ./storage/feeding-logger-db: the service (pid " + pid + ") runs";
  const struct {
    std::string file;  // the status file's text; empty: no file
    std::vector<std::string> lines;
  } cases[] = {
      {R"({"pid": )" + pid +
           R"(, "updated_at": "2026-12-19T15:40:00Z", "status": "Delivering",
               "points_waiting": 5, "oldest_point": "2024-05-01T12:34:56Z",
               "next_try": "2026-12-19T15:41:00Z", "points_set_aside": 2})",
       {line + "; its figures of 2026-12-19T15:40:00Z: 5 points waiting, the oldest ",
        " d old (2024-05-01T12:34:56Z), next try 2026-12-19T15:41:00Z, 2 points set aside; its "
        "status: Delivering; "}},
      {R"({"pid": )" + pid + R"(, "points_waiting": 0, "oldest_point": null})",
       {line + "; its figures: no points waiting, next try none, 0 points set aside; "}},
      {"", {line + " and has not published its figures (no feeding-logger-status.json); "}},
      {R"({"pid": 1, "points_waiting": 5})",
       {line + " and has not published its figures (feeding-logger-status.json was written by "
               "pid 1); "}},
      {R"({"pid": )" + pid + R"(, "points_waiting": "5"})",
       {line + " and has not published its figures (feeding-logger-status.json is not readable: "
               "points_waiting is not a count); "}},
      {R"({"pid": )" + pid + "," + std::string(70000, ' ') + "}",
       {line + " and has not published its figures (feeding-logger-status.json is larger than "
               "65536 bytes); "}},
  };
  std::map<std::string, std::string> env = Env(*sim_);
  env["TEST_MODE"] = "1";
  env["TMPDIR"] = svc_.root() + "/no-such-directory";
  for (const auto& c : cases) {
    std::filesystem::remove(dir + "/feeding-logger-status.json");
    if (!c.file.empty()) testing::WriteFile(dir + "/feeding-logger-status.json", c.file);
    CheckRun run = Run(env);
    EXPECT_EQ(run.status, 0) << run.out;
    for (const std::string& l : c.lines) EXPECT_TRUE(Contains(run.out, l)) << l << "\n" << run.out;
    EXPECT_FALSE(Contains(run.out, "3 points")) << run.out;
  }
}

// A free store whose copy cannot be read says so, and only a copy the store
// reports corrupt makes it look damaged; neither advises a step that loses
// its points.
TEST_F(Check, UnreadableOrDamagedPointBufferIsToldApart) {
  const std::string dir = svc_.workdir() + "/storage/feeding-logger-db";
  {
    auto buffer = store::PointBuffer::Open(dir);
    ASSERT_TRUE(buffer.ok()) << buffer.error().message();
    ASSERT_TRUE((*buffer)->SavePoints(ThreePoints()).ok());
  }
  std::map<std::string, std::string> env = Env(*sim_);
  env["TEST_MODE"] = "1";
  env["TMPDIR"] = svc_.root() + "/no-such-directory";
  CheckRun unreadable = Run(env);
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_TRUE(Contains(unreadable.out,
                       "FAIL  point buffer: ./storage/feeding-logger-db: could not be read: no "
                       "temporary directory for a copy; the service may have started meanwhile: "
                       "run check again"))
      << unreadable.out;

  env.erase("TMPDIR");
  testing::WriteFile(dir + "/CURRENT", "MANIFEST-000001");  // no newline: corrupt
  CheckRun damaged = Run(env);
  EXPECT_EQ(damaged.status, 1);
  EXPECT_TRUE(
      Contains(damaged.out, "FAIL  point buffer: ./storage/feeding-logger-db: looks damaged ("))
      << damaged.out;
  EXPECT_TRUE(Contains(damaged.out,
                       "); stop the service and keep a copy of the directory before anything else"))
      << damaged.out;
  EXPECT_EQ(testing::ReadFile(dir + "/CURRENT"), "MANIFEST-000001");
  for (const CheckRun* run : {&unreadable, &damaged}) {
    EXPECT_FALSE(Contains(run->out, "move the directory")) << run->out;
  }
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

// PLC host names are looked up, each within the step's bound: one that the
// namespace's /etc/hosts answers connects; one whose lookup never ends (a
// name server on 127.0.0.1 that never answers, and a resolver that would
// wait 30 s for it) is given up at the bound.
TEST_F(Check, PlcHostNamesAreLookedUpWithinTheBound) {
  int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(dns, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(dns, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(dns);
    GTEST_SKIP() << "no silent name server: port 53 of 127.0.0.1 cannot be bound";
  }
  // Inside the namespace only: /etc is an overlay there.
  svc_.Prepare(
      "rm -f /etc/resolv.conf /etc/hosts && printf 'nameserver 127.0.0.1\\noptions timeout:30 "
      "attempts:1\\n' > /etc/resolv.conf && printf '127.0.0.1 plc.known.test\\n' > /etc/hosts");
  std::map<std::string, std::string> env = Env(*sim_);
  env["OPCUA_IP_ADDRESS"] = "plc.known.test";
  CheckRun known = Run(env);
  EXPECT_EQ(known.status, 0) << known.out;
  EXPECT_TRUE(Contains(known.out, "ok    plc endpoint: opc.tcp://plc.known.test:")) << known.out;

  env["OPCUA_IP_ADDRESS"] = "plc.gateway.test";
  CheckRun run = Run(env);
  ::close(dns);
  EXPECT_EQ(run.status, 1);
  EXPECT_LT(run.took, 20s);
  EXPECT_TRUE(Contains(run.out, "FAIL  plc endpoint: opc.tcp://plc.gateway.test:" +
                                    std::to_string(sim_->port()) + " does not answer: "))
      << run.out;
  EXPECT_TRUE(Contains(run.out, "resolving plc.gateway.test: timed out")) << run.out;
  EXPECT_TRUE(Contains(run.out, "ok    cloud credentials:")) << run.out;
  std::printf("check with a PLC name never resolved took %lld ms\n",
              static_cast<long long>(run.took.count()));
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
