// The secure session (each secure policy, SignAndEncrypt, user name) against
// the PLC simulator, through secure_client_driver in a process of its own: the
// start-up lines, the certificate files it leaves, the failure rows and how
// the process ends; the PLC certificate it trusts (kept at the first session,
// or configured) and the servers it refuses before any session; the user
// token policies it serves; and the anonymous token's policy id on the plain
// session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/strings.h"
#include "intake/plc_options.h"
#include "opcua/client/opcua_client.h"
#include "opcua/client/server_trust.h"
#include "opcua/client/session.h"
#include "opcua/secure/client_certificate.h"
#include "opcua/secure/run_command.h"
#include "opcua/secure/security_policy.h"
#include "testing/plc_sim.h"
#include "testing/testing.h"

namespace fl::opcua {
namespace {

using ::fl::opcua::testing::RunCommand;
using ::fl::testing::Contains;

using ::fl::testing::PlcSim;
using ::fl::testing::PlcSimOptions;
using ::fl::testing::ReadFile;
using ::fl::testing::Subprocess;
using ::fl::testing::TempDir;
using ::fl::testing::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kUser[] = "operator";
constexpr char kPassword[] = "Pl4nt-s3cret!";

int CountRequests(PlcSim& sim, const std::string& type) {
  int n = 0;
  for (const auto& r : sim.Requests()) n += r["type"] == type ? 1 : 0;
  return n;
}

PlcSimOptions SimWith(std::vector<std::string> args) {
  PlcSimOptions o;
  o.user = kUser;
  o.password = kPassword;
  o.extra_args = std::move(args);
  return o;
}

// secure_client_driver started in `dir` (its working directory).
std::unique_ptr<Subprocess> StartDriver(const TempDir& dir, const std::string& uri,
                                        const std::string& password,
                                        std::vector<std::string> flags = {},
                                        const std::string& run = "run",
                                        const std::string& user = kUser) {
  std::string command = "cd '" + dir.path() + "' && exec '" + ::fl::testing::BinaryDir() +
                        "/tests/opcua/client/secure_client_driver' '" + uri + "' '" + user + "' '" +
                        password + "'";
  for (const std::string& f : flags) command += " " + f;
  return std::make_unique<Subprocess>(std::vector<std::string>{"/bin/sh", "-c", command},
                                      std::map<std::string, std::string>{}, dir / (run + ".stdout"),
                                      dir / (run + ".stderr"));
}

// What must never be in an output: the password and any line of the key.
void ExpectNoSecrets(const std::string& output, const std::string& key_pem) {
  EXPECT_FALSE(Contains(output, kPassword));
  std::istringstream key(key_pem);
  for (std::string line; std::getline(key, line);) {
    if (line.size() > 20 && line[0] != '-') {
      EXPECT_FALSE(Contains(output, line)) << line;
    }
  }
}

TEST(SecureSessionTest, ConnectsReadsAcrossRenewalsAndTakesTheHighestEndpoint) {
  // A 4096-bit server key, a 3 s channel lifetime (renewal every 2.25 s) and
  // a decoy endpoint of the lowest level listed first.
  PlcSim sim(SimWith({"--key-bits", "4096", "--channel-lifetime-ms", "3000", "--decoy-endpoint"}));
  TempDir dir;
  auto driver = StartDriver(dir, sim.endpoint(), kPassword, {"--read-every-ms", "500"});
  ASSERT_TRUE(
      WaitUntil([&] { return ::fl::testing::CountOf(driver->Stdout(), "driver: read ok") >= 16; },
                seconds(30)))
      << driver->Stdout() << driver->Stderr() << sim.Output();
  EXPECT_FALSE(Contains(driver->Stdout(), "read failed")) << driver->Stdout();

  std::regex lines(
      "level=info msg=\"\\*http://opcfoundation.org/UA/"
      "SecurityPolicy#Basic256Sha256MessageSecurityModeSignAndEncrypt\"\n"
      ".*level=info msg=\"wrote cert.pem\\\\n\"\n"
      ".*level=info msg=\"wrote key.pem\\\\n\"\n"
      ".*level=info msg=\"Loading cert/key from cert.pem/key.pem\"\n"
      ".*level=info msg=\"Connecting to OPCUA\"\n"
      ".*level=info msg=\"OPCUA connected\"\n");
  EXPECT_TRUE(std::regex_search(driver->Stderr(), lines)) << driver->Stderr();

  bool saw_create = false, saw_activate = false;
  for (const auto& r : sim.Requests()) {
    if (r["type"] == "CreateSessionRequest") {
      saw_create = true;
      EXPECT_EQ(r["securityMode"], "SignAndEncrypt");
      EXPECT_GT(r["clientCertificateLength"].get<int>(), 0);
      EXPECT_EQ(r["requestedSessionTimeout"], 30000);
    } else if (r["type"] == "ActivateSessionRequest") {
      saw_activate = true;
      EXPECT_EQ(r["identityToken"]["type"], "UserNameIdentityToken");
      EXPECT_FALSE(Contains(r["identityToken"]["policyId"].get<std::string>(), "decoy"));
    }
  }
  EXPECT_TRUE(saw_create && saw_activate);

  driver->Signal(SIGINT);
  std::optional<::fl::testing::ExitInfo> end = driver->Wait(seconds(15));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0);
  ExpectNoSecrets(driver->Stdout() + driver->Stderr(), ReadFile(dir / "key.pem"));
}

// Each secure policy against a PLC that offers only it beside None: the
// policy named in the log, reads across channel renewals and across a cut
// link (the channel reopened, the session reactivated), the password
// encrypted as the policy says (the server decrypts it).
TEST(SecureSessionTest, EachPolicyAloneConnectsRenewsAndReconnects) {
  for (const SecurePolicySuite& policy : kSecurePolicies) {
    SCOPED_TRACE(policy.name);
    PlcSim sim(SimWith(
        {"--security-policies", std::string(policy.name), "--channel-lifetime-ms", "2000"}));
    TempDir dir;
    auto driver = StartDriver(dir, sim.endpoint(), kPassword,
                              {"--read-every-ms", "250", "--reconnect-ms", "300"});
    // Three seconds of reads outlast the first token (2 s, renewed at 1.5 s).
    ASSERT_TRUE(
        WaitUntil([&] { return ::fl::testing::CountOf(driver->Stdout(), "driver: read ok") >= 12; },
                  seconds(30)))
        << driver->Stdout() << driver->Stderr() << sim.Output();
    EXPECT_TRUE(Contains(driver->Stderr(), StrCat("level=info msg=\"*", policy.uri,
                                                  "MessageSecurityModeSignAndEncrypt\"")))
        << driver->Stderr();

    sim.Cut(milliseconds(1000));
    ASSERT_TRUE(WaitUntil([&] { return Contains(driver->Stdout(), "read failed"); }, seconds(15)))
        << driver->Stdout();
    const size_t failed_at = driver->Stdout().rfind("read failed");
    ASSERT_TRUE(WaitUntil(
        [&] {
          return ::fl::testing::CountOf(driver->Stdout().substr(failed_at), "driver: read ok") >= 4;
        },
        seconds(30)))
        << driver->Stdout() << driver->Stderr();

    int creates = 0, activates = 0;
    for (const auto& r : sim.Requests()) {
      if (r["type"] == "CreateSessionRequest") ++creates;
      if (r["type"] == "ActivateSessionRequest") {
        ++activates;
        EXPECT_EQ(r["securityPolicy"], std::string(policy.uri));
        EXPECT_EQ(r["securityMode"], "SignAndEncrypt");
        EXPECT_EQ(r["identityToken"]["type"], "UserNameIdentityToken");
      }
    }
    EXPECT_EQ(creates, 1);    // the session outlived the cut ...
    EXPECT_GE(activates, 2);  // ... reactivated on the new channel

    driver->Signal(SIGINT);
    std::optional<::fl::testing::ExitInfo> end = driver->Wait(seconds(15));
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->code, 0);
    ExpectNoSecrets(driver->Stdout() + driver->Stderr(), ReadFile(dir / "key.pem"));
  }
}

// Every start makes a new key and certificate; the key file is 0600 and
// ours even when an earlier one was world-readable; the certificate is what
// the server checks.
TEST(SecureSessionTest, EveryStartWritesANewPrivatePair) {
  PlcSim sim(SimWith({}));
  TempDir dir;
  ::fl::testing::WriteFile(dir / "key.pem", "old key\n");
  ASSERT_EQ(chmod((dir / "key.pem").c_str(), 0644), 0);
  std::vector<std::string> keys, serials;
  for (int start = 0; start < 2; ++start) {
    auto driver = StartDriver(dir, sim.endpoint(), kPassword, {}, "start" + std::to_string(start));
    ASSERT_TRUE(
        WaitUntil([&] { return Contains(driver->Stdout(), "driver: connected"); }, seconds(30)))
        << driver->Stderr();
    struct stat st {};
    ASSERT_EQ(stat((dir / "key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    keys.push_back(ReadFile(dir / "key.pem"));
    serials.push_back(RunCommand("openssl x509 -noout -serial -in " + (dir / "cert.pem")));
    driver->Signal(SIGINT);
    ASSERT_TRUE(driver->Wait(seconds(15)).has_value());
    ExpectNoSecrets(driver->Stdout() + driver->Stderr(), keys.back());
  }
  EXPECT_TRUE(Contains(keys[0], "-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(serials[0], serials[1]);

  // The certificate, as the openssl command reads it.
  std::string text = RunCommand("openssl x509 -noout -text -in " + (dir / "cert.pem"));
  for (const char* row : {
           "Version: 3 (0x2)",
           "Signature Algorithm: sha256WithRSAEncryption",
           "Issuer: O = Tarvo Feeding Logger",
           "Subject: O = Tarvo Feeding Logger",
           "Public-Key: (2048 bit)",
           "Exponent: 65537 (0x10001)",
           "X509v3 Key Usage: critical\n                Digital Signature, Non Repudiation, "
           "Key Encipherment, Data Encipherment, Certificate Sign",
           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication, TLS Web "
           "Client Authentication",
           "X509v3 Basic Constraints: critical\n                CA:FALSE",
           "X509v3 Subject Alternative Name: \n                DNS:urn:tarvo:feeding-logger, "
           "URI:urn:tarvo:feeding-logger",
       }) {
    EXPECT_TRUE(Contains(text, row)) << row << "\n" << text;
  }
  EXPECT_EQ(::fl::testing::CountOf(text, "            X509v3 "), 4) << text;  // no other extension
  // Valid from now for exactly 365 days.
  std::string dates = RunCommand("openssl x509 -noout -startdate -enddate -dateopt iso_8601 -in " +
                                 (dir / "cert.pem"));
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(dates, m, std::regex("notBefore=(\\S+ \\S+)\nnotAfter=(\\S+ \\S+)")))
      << dates;
  auto epoch = [](const std::string& iso) {
    std::tm tm{};
    strptime(iso.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    return timegm(&tm);
  };
  EXPECT_EQ(epoch(m[2]) - epoch(m[1]), 31536000);
  EXPECT_LT(std::abs(epoch(m[1]) - time(nullptr)), 120);
}

// The failure rows of the secure start: a warning every retry for a wrong
// password, a pair that does not load (never connected) or a server that is
// not up yet (connected once it is), and at once status 1 when no endpoint
// fits.
TEST(SecureSessionTest, FailureRows) {
  {
    PlcSim sim(SimWith({}));
    TempDir dir;
    auto driver = StartDriver(dir, sim.endpoint(), "wrong-password", {"--retry-ms", "300"});
    ASSERT_TRUE(
        WaitUntil([&] { return ::fl::testing::CountOf(driver->Stderr(), "level=warning") >= 3; },
                  seconds(30)))
        << driver->Stderr();
    EXPECT_FALSE(Contains(driver->Stderr(), "OPCUA connected"));
    EXPECT_TRUE(Contains(driver->Stderr(), "BadUserAccessDenied")) << driver->Stderr();
    EXPECT_FALSE(Contains(driver->Stdout() + driver->Stderr(), "wrong-password"));
  }
  {
    // A key file that cannot be opened for writing (here a directory, as
    // root may write any file): the certificate is written, the pair does
    // not load, and every connection attempt fails.
    PlcSim sim(SimWith({}));
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "key.pem").c_str(), 0700), 0);
    auto driver = StartDriver(dir, sim.endpoint(), kPassword, {"--retry-ms", "300"});
    ASSERT_TRUE(
        WaitUntil([&] { return ::fl::testing::CountOf(driver->Stderr(), "level=warning") >= 2; },
                  seconds(30)))
        << driver->Stderr();
    EXPECT_TRUE(Contains(driver->Stderr(),
                         "level=info msg=\"failed to open key.pem for writing: Is a directory\""))
        << driver->Stderr();
    EXPECT_TRUE(Contains(driver->Stderr(), "level=info msg=\"Failed to load certificate: "));
    EXPECT_FALSE(Contains(driver->Stderr(), "OPCUA connected"));
  }
  {
    // A gateway that starts before its PLC: the endpoint query is tried
    // again, the client key is made once, and the session comes with the PLC.
    const int port = ::fl::testing::FreePort();
    TempDir dir;
    auto driver = StartDriver(dir, "opc.tcp://127.0.0.1:" + std::to_string(port), kPassword,
                              {"--retry-ms", "300"});
    ASSERT_TRUE(
        WaitUntil([&] { return ::fl::testing::CountOf(driver->Stderr(), "level=warning") >= 3; },
                  seconds(30)))
        << driver->Stderr();
    EXPECT_TRUE(Contains(driver->Stderr(), "Connection refused")) << driver->Stderr();
    EXPECT_FALSE(Contains(driver->Stderr(), "level=fatal")) << driver->Stderr();
    PlcSimOptions up = SimWith({});
    up.port = port;
    PlcSim sim(up);
    ASSERT_TRUE(
        WaitUntil([&] { return Contains(driver->Stdout(), "driver: connected"); }, seconds(30)))
        << driver->Stderr();
    EXPECT_EQ(::fl::testing::CountOf(driver->Stderr(), "Loading cert/key from"), 1)
        << driver->Stderr();
  }
  {
    PlcSim sim(SimWith({"--secure-modes", "sign"}));
    TempDir dir;
    auto start = std::chrono::steady_clock::now();
    auto driver = StartDriver(dir, sim.endpoint(), kPassword);
    std::optional<::fl::testing::ExitInfo> end = driver->Wait(seconds(20));
    ASSERT_TRUE(end.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    EXPECT_EQ(end->code, 1);
    EXPECT_TRUE(Contains(driver->Stderr(), "level=fatal msg=\"Failed to find suitable endpoint"))
        << driver->Stderr();
    EXPECT_FALSE(Contains(driver->Stderr(), "Connecting to OPCUA"));
  }
  {
    // An endpoint query stripped of the stronger policy the PLC offers: the
    // CreateSession answer shows it, and the start ends before the password
    // is sent.
    PlcSim sim(SimWith({"--security-policies", "Basic256Sha256,Aes128_Sha256_RsaOaep",
                        "--query-hides-policy", "Basic256Sha256"}));
    TempDir dir;
    auto driver = StartDriver(dir, sim.endpoint(), kPassword);
    std::optional<::fl::testing::ExitInfo> end = driver->Wait(seconds(20));
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->code, 1);
    EXPECT_TRUE(Contains(driver->Stderr(),
                         "level=fatal msg=\"create session: The PLC's endpoints in its "
                         "CreateSession answer differ from its endpoint query (the session answer "
                         "lists Basic256Sha256/SignAndEncrypt, which the endpoint query did not "
                         "show"))
        << driver->Stderr();
    EXPECT_EQ(CountRequests(sim, "CreateSessionRequest"), 1);
    EXPECT_EQ(CountRequests(sim, "ActivateSessionRequest"), 0);
    EXPECT_EQ(CountRequests(sim, "CloseSessionRequest"), 1);
    EXPECT_FALSE(Contains(driver->Stdout() + driver->Stderr(), kPassword));
  }
  {
    // A policy the settings require and the PLC does not offer.
    PlcSim sim(SimWith({}));
    TempDir dir;
    auto driver =
        StartDriver(dir, sim.endpoint(), kPassword, {"--security-policy", "Aes256_Sha256_RsaPss"});
    std::optional<::fl::testing::ExitInfo> end = driver->Wait(seconds(20));
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->code, 1);
    EXPECT_TRUE(Contains(driver->Stderr(),
                         "level=fatal msg=\"Failed to find suitable endpoint: Aes256_Sha256_RsaPss "
                         "with SignAndEncrypt is required; the PLC offers None/None, "
                         "Basic256Sha256/SignAndEncrypt\""))
        << driver->Stderr();
    EXPECT_EQ(CountRequests(sim, "CreateSessionRequest"), 0);
  }
}

std::string Thumbprint(const std::string& der) {
  Result<ServerCertificateInfo> info = InspectServerCertificate(der);
  EXPECT_TRUE(info.ok());
  return info.ok() ? ThumbprintsText(*info) : "";
}

// Runs the driver in `dir` until it connects (then stops it with SIGINT) or
// ends on its own; its exit status (0 after a connection), and its output.
struct DriverRun {
  int code = -1;
  bool connected = false;
  std::string output;
};
DriverRun RunDriver(const TempDir& dir, const std::string& uri, const std::string& run,
                    std::vector<std::string> flags = {}) {
  auto driver = StartDriver(dir, uri, kPassword, std::move(flags), run);
  DriverRun result;
  std::optional<::fl::testing::ExitInfo> end;
  EXPECT_TRUE(WaitUntil(
      [&] {
        result.connected = Contains(driver->Stdout(), "driver: connected");
        if (!result.connected) end = driver->Wait(milliseconds(0));
        return result.connected || end.has_value();
      },
      seconds(30)))
      << run << driver->Stderr();
  if (result.connected) {
    driver->Signal(SIGINT);
    end = driver->Wait(seconds(15));
  }
  if (end.has_value()) result.code = end->code;
  result.output = driver->Stdout() + driver->Stderr();
  EXPECT_FALSE(Contains(result.output, kPassword)) << run;
  return result;
}

// Trust on first use: the first session keeps the certificate; the same one
// connects again; another server at the same address is refused before any
// session, until its certificate is accepted.
TEST(ServerTrustTest, PinnedAtFirstUseAnotherServerRefusedUntilAccepted) {
  auto sim = std::make_unique<PlcSim>(SimWith({}));
  const int port = sim->port();
  const std::string uri = sim->endpoint();
  const std::string first_thumbprint = Thumbprint(sim->CertificateDer());
  TempDir dir;
  DriverRun first = RunDriver(dir, uri, "first");
  ASSERT_TRUE(first.connected) << first.output;
  EXPECT_TRUE(Contains(
      first.output, "level=info msg=\"PLC certificate is now trusted (kept in trusted-plc.pem): " +
                        first_thumbprint + ", subject "))
      << first.output;
  EXPECT_EQ(Thumbprint(*ReadCertificateFile(dir / "trusted-plc.pem")), first_thumbprint);

  DriverRun again = RunDriver(dir, uri, "again");
  EXPECT_TRUE(again.connected) << again.output;
  EXPECT_FALSE(Contains(again.output, "now trusted"));

  // Another server with another certificate at the same address, one with a
  // usual key and one with a key a bit short of the policy's (which must not
  // slip past the comparison).
  sim->Kill();
  std::unique_ptr<PlcSim> impostor;
  std::string presented;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--key-bits", "2047"}, std::vector<std::string>{}}) {
    impostor.reset();
    PlcSimOptions other = SimWith(args);
    other.port = port;
    impostor = std::make_unique<PlcSim>(other);
    presented = Thumbprint(impostor->CertificateDer());
    ASSERT_NE(presented, first_thumbprint);
    DriverRun refused = RunDriver(dir, uri, "refused");
    EXPECT_FALSE(refused.connected);
    EXPECT_EQ(refused.code, 1) << refused.output;
    EXPECT_TRUE(
        Contains(refused.output,
                 "level=fatal msg=\"The PLC presents a certificate other than the trusted one "
                 "(trusted " +
                     first_thumbprint + ", kept in trusted-plc.pem; presented " + presented +
                     "); no session was opened."))
        << refused.output;
    EXPECT_TRUE(Contains(refused.output, "feeding-logger check --trust"));
    EXPECT_EQ(CountRequests(*impostor, "CreateSessionRequest"), 0);
    EXPECT_EQ(CountRequests(*impostor, "ActivateSessionRequest"), 0);
  }

  // Accepted by a person (the core of `check --trust`): it connects.
  Result<ServerCertificateInfo> shown = FetchPresentedCertificate(uri, nullptr);
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  EXPECT_EQ(ThumbprintsText(*shown), presented);
  ASSERT_TRUE(PinServerCertificate(dir / "trusted-plc.pem", shown->der).ok());
  DriverRun accepted = RunDriver(dir, uri, "accepted");
  EXPECT_TRUE(accepted.connected) << accepted.output;
}

// A configured certificate: only that one connects, and nothing is pinned;
// a missing or broken file ends the start.
TEST(ServerTrustTest, ConfiguredCertificateIsTheOnlyOne) {
  PlcSim sim(SimWith({}));
  TempDir dir;
  ::fl::testing::WriteFile(dir / "plc.der", sim.CertificateDer());
  ::fl::testing::WriteFile(dir / "broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");
  ASSERT_TRUE(GenerateClientCertificate({"urn:other", 0, dir / "other.pem", dir / "other-key.pem"},
                                        [](std::string) {})
                  .ok());
  const struct {
    std::string file;
    bool connects;
    std::string line;
  } cases[] = {
      {dir / "other.pem", false, "is not the one configured in opcua_server_certificate ("},
      {dir / "plc.der", true, "OPCUA connected"},
      {dir / "missing.pem", false, "Setting opcua_server_certificate: cannot read "},
      {dir / "broken.pem", false, "Setting opcua_server_certificate: no PEM certificate in "},
  };
  for (const auto& c : cases) {
    int sessions = CountRequests(sim, "CreateSessionRequest");
    TempDir wd;
    DriverRun run = RunDriver(wd, sim.endpoint(), "configured", {"--server-certificate", c.file});
    EXPECT_EQ(run.connected, c.connects) << c.file << run.output;
    EXPECT_TRUE(Contains(run.output, c.line)) << c.file << run.output;
    EXPECT_FALSE(Contains(run.output, "now trusted")) << c.file;
    EXPECT_FALSE(::fl::testing::ReadFile(wd / "trusted-plc.pem").size() > 0);
    if (!c.connects) {
      EXPECT_EQ(run.code, 1) << c.file;
      EXPECT_EQ(CountRequests(sim, "CreateSessionRequest"), sessions) << c.file;
    }
  }
}

// A server that changes its certificate while the client is connected gets
// no session on the reconnection: the process ends with the refusal.
TEST(ServerTrustTest, CertificateChangedWhileConnectedGetsNoSession) {
  PlcSim sim(SimWith({}));
  TempDir dir;
  auto driver = StartDriver(dir, sim.endpoint(), kPassword, {"--reconnect-ms", "300"});
  ASSERT_TRUE(
      WaitUntil([&] { return Contains(driver->Stdout(), "driver: connected"); }, seconds(30)))
      << driver->Stderr();
  const int sessions = CountRequests(sim, "CreateSessionRequest");
  const int activations = CountRequests(sim, "ActivateSessionRequest");
  sim.Restart(/*renew_certificate=*/true);
  std::optional<::fl::testing::ExitInfo> end = driver->Wait(seconds(30));
  ASSERT_TRUE(end.has_value()) << driver->Stderr();
  EXPECT_EQ(end->code, 1);
  EXPECT_TRUE(
      Contains(driver->Stderr(),
               "level=fatal msg=\"The PLC presents a certificate other than the trusted one"))
      << driver->Stderr();
  EXPECT_EQ(CountRequests(sim, "CreateSessionRequest"), sessions);
  EXPECT_EQ(CountRequests(sim, "ActivateSessionRequest"), activations);
  ExpectNoSecrets(driver->Stdout() + driver->Stderr(), ReadFile(dir / "key.pem"));
}

// The password is encrypted with the user token policy's own policy; an
// empty user name is a user-name token; an endpoint certificate that does
// not parse is a failed attempt, retried, never a session.
TEST(SecureSessionTest, UserTokenPoliciesEmptyUserAndBrokenEndpointCertificate) {
  for (const char* policy : {"Basic256", "Basic128Rsa15"}) {
    PlcSim sim(SimWith({"--user-token-policy", policy}));
    TempDir dir;
    auto driver = StartDriver(dir, sim.endpoint(), kPassword, {"--read-every-ms", "200"});
    ASSERT_TRUE(
        WaitUntil([&] { return Contains(driver->Stdout(), "driver: read ok"); }, seconds(30)))
        << policy << driver->Stderr() << sim.Output();
    ExpectNoSecrets(driver->Stdout() + driver->Stderr(), ReadFile(dir / "key.pem"));
  }
  {
    PlcSim sim(SimWith({}));
    TempDir dir;
    auto driver = StartDriver(dir, sim.endpoint(), kPassword, {"--retry-ms", "300"}, "run", "");
    ASSERT_TRUE(
        WaitUntil([&] { return CountRequests(sim, "ActivateSessionRequest") > 0; }, seconds(30)))
        << driver->Stderr();
    for (const auto& r : sim.Requests()) {
      if (r["type"] != "ActivateSessionRequest") continue;
      EXPECT_EQ(r["identityToken"]["type"], "UserNameIdentityToken");
      EXPECT_FALSE(r["identityToken"]["policyId"].get<std::string>().empty());
    }
  }
  {
    PlcSim sim(SimWith({"--bad-endpoint-certificate"}));
    TempDir dir;
    auto driver = StartDriver(dir, sim.endpoint(), kPassword, {"--retry-ms", "300"});
    ASSERT_TRUE(
        WaitUntil([&] { return ::fl::testing::CountOf(driver->Stderr(), "level=warning") >= 3; },
                  seconds(30)))
        << driver->Stderr();
    EXPECT_FALSE(driver->Wait(milliseconds(0)).has_value()) << driver->Stderr();
    EXPECT_TRUE(
        Contains(driver->Stderr(), "level=warning msg=\"the server certificate does not parse"))
        << driver->Stderr();
    EXPECT_FALSE(Contains(driver->Stderr(), "OPCUA connected"));
    EXPECT_FALSE(Contains(driver->Stderr(), "level=fatal"));
    EXPECT_EQ(CountRequests(sim, "CreateSessionRequest"), 0);
  }
}

// A server that checks the anonymous token's policy id against its
// endpoint's user token policies accepts the plain session.
TEST(PlainSessionPolicyIdTest, AnonymousTokenCarriesTheEndpointsPolicyId) {
  PlcSim sim(SimWith({"--strict-anonymous-policy-id"}));
  SessionOptions options;
  options.endpoint_url = sim.endpoint();
  Session client(options);
  Status connected = client.Connect();
  ASSERT_TRUE(connected.ok()) << connected.message();
  EXPECT_TRUE(client.Close().ok());
  std::string policy_id;
  for (const auto& r : sim.Requests()) {
    if (r["type"] == "ActivateSessionRequest") policy_id = r["identityToken"]["policyId"];
  }
  EXPECT_FALSE(policy_id.empty());
}

// The start in steps, in this process: a server whose certificate is not the
// trusted one gets no session from ConnectOnce even when the caller has not
// judged it; the trusted one gets one attempt, with the caller's request
// timeout, and a refused password is not tried again.
TEST(ConnectOnceTest, UntrustedServerGetsNoSessionTheTrustedOneOneAttempt) {
  PlcSim plc(SimWith({}));
  PlcSim other(SimWith({}));
  TempDir dir;
  ::fl::testing::WriteFile(dir / "plc.der", plc.CertificateDer());
  OpcuaClientOptions options;
  options.log = intake::ServiceClientLog();
  options.security = SessionSecurity::kSecure;
  options.identity = {kUser, kPassword};
  options.server_certificate_file = dir / "plc.der";
  options.pin_file = dir / "trusted-plc.pem";
  options.request_timeout = milliseconds(3000);

  options.endpoint_url = other.endpoint();
  Result<std::vector<EndpointDescription>> endpoints = QueryEndpoints(other.endpoint(), seconds(4));
  ASSERT_TRUE(endpoints.ok()) << endpoints.error().message();
  Result<std::unique_ptr<OpcuaClient>> refused = ConnectOnce(options, *endpoints, dir.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Contains(refused.error().message(), "is not the one configured in"))
      << refused.error().message();
  EXPECT_EQ(CountRequests(other, "CreateSessionRequest"), 0);

  options.endpoint_url = plc.endpoint();
  endpoints = QueryEndpoints(plc.endpoint(), seconds(4));
  ASSERT_TRUE(endpoints.ok()) << endpoints.error().message();
  Result<std::unique_ptr<OpcuaClient>> client = ConnectOnce(options, *endpoints, dir.path());
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_TRUE((*client)->ReadValues({"ns=0;i=2258"}).ok());
  (*client)->Close();
  for (const auto& r : plc.Requests()) {
    if (r["type"] == "CreateSessionRequest") {
      EXPECT_EQ(r["timeoutHint"], 3000) << r.dump();
    }
  }

  options.identity.password = "wrong";
  EXPECT_FALSE(ConnectOnce(options, *endpoints, dir.path()).ok());
  EXPECT_EQ(CountRequests(plc, "CreateSessionRequest"), 2);
  EXPECT_EQ(CountRequests(plc, "ActivateSessionRequest"), 2);
}

}  // namespace
}  // namespace fl::opcua
