// The cost of the secure session against the PLC simulator, in one run on
// one simulator that offers None and one secure policy (SignAndEncrypt with a
// user name; Basic256Sha256 unless named):
//
//   1. the time from the start of the secure start-up (endpoint query, key
//      and certificate generation, loading) to a connected session;
//   2. the median round trip of one Read of the 4-node feeding data block on
//      the secure session against the plain one (kReads each, after kWarmup);
//   3. the resident memory of this process while the channel is renewed over
//      and over (the simulator caps the channel lifetime at 2.5 s, so a token
//      is renewed about every 1.9 s), sampled every `renewals / 10` renewals.
//
//   secure_session_bench [renewals=100] [policy=Basic256Sha256]
//
// Runs in a temporary working directory (the certificate files land there).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "opcua/client/endpoints.h"
#include "opcua/client/node_io.h"
#include "opcua/client/secure_start.h"
#include "opcua/client/session.h"
#include "testing/plc_sim.h"
#include "testing/testing.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 200;
constexpr int kReads = 3000;
constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-password";

const std::vector<std::string> kBlock = {
    "ns=3;s=\"LogFeedingData\".\"materialId\"", "ns=3;s=\"LogFeedingData\".\"amount\"",
    "ns=3;s=\"LogFeedingData\".\"destinationName\"", "ns=3;s=\"LogFeedingData\".\"feederName\""};

double MedianReadUs(fl::opcua::Session& client) {
  for (int i = 0; i < kWarmup; ++i) (void)fl::opcua::ReadNodeValues(client, kBlock);
  std::vector<double> us;
  for (int i = 0; i < kReads; ++i) {
    auto start = Clock::now();
    if (!fl::opcua::ReadNodeValues(client, kBlock).ok()) {
      std::fprintf(stderr, "read failed\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

long RssKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int renewals = argc > 1 ? std::atoi(argv[1]) : 100;
  const std::string policy = argc > 2 ? argv[2] : "Basic256Sha256";
  fl::testing::PlcSimOptions sim_options;
  sim_options.user = kUser;
  sim_options.password = kPassword;
  sim_options.extra_args = {"--channel-lifetime-ms", "2500", "--security-policies", policy};
  fl::testing::PlcSim sim(sim_options);
  sim.PlayFeeding(
      {{"materialId", 12}, {"amount", 1500}, {"destinationName", "F1"}, {"feederName", "A"}});
  fl::testing::TempDir dir;
  if (chdir(dir.path().c_str()) != 0) return 1;

  auto start = Clock::now();
  auto quiet = [](std::string) {};
  fl::Result<std::vector<fl::opcua::EndpointDescription>> endpoints =
      fl::opcua::GetEndpoints(sim.endpoint());
  fl::Result<fl::opcua::EndpointDescription> endpoint =
      endpoints.ok() ? fl::opcua::SelectSecureEndpoint(*endpoints, nullptr, quiet)
                     : fl::Result<fl::opcua::EndpointDescription>(endpoints.error());
  fl::Result<fl::opcua::KeyPair> pair = fl::opcua::MakeClientKeyPair(quiet);
  fl::Result<fl::opcua::SecureSessionOptions> secure =
      !endpoint.ok() ? fl::Result<fl::opcua::SecureSessionOptions>(endpoint.error())
      : !pair.ok()   ? fl::Result<fl::opcua::SecureSessionOptions>(pair.error())
                     : fl::opcua::SecureSessionFor(*endpoint, nullptr, *pair, {kUser, kPassword});
  if (!secure.ok()) {
    std::fprintf(stderr, "secure start: %s\n", secure.error().message().c_str());
    return 1;
  }
  fl::opcua::SessionOptions secure_options;
  secure_options.endpoint_url = sim.endpoint();
  secure->ApplyTo(&secure_options);
  fl::opcua::Session secure_client(secure_options);
  if (fl::Status s = secure_client.Connect(); !s.ok()) {
    std::fprintf(stderr, "secure connect: %s\n", s.message().c_str());
    return 1;
  }
  double start_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf(
      "%s: secure start to connected (endpoints, 2048-bit key, certificate, session): %.0f ms\n",
      endpoint->security_policy_uri.c_str(), start_ms);

  fl::opcua::SessionOptions plain_options;
  plain_options.endpoint_url = sim.endpoint();
  fl::opcua::Session plain_client(plain_options);
  if (fl::Status s = plain_client.Connect(); !s.ok()) return 1;
  double plain_us = MedianReadUs(plain_client);
  double secure_us = MedianReadUs(secure_client);
  std::printf("median Read round trip (4 nodes): plain %.1f us, secure %.1f us, ratio %.2f\n",
              plain_us, secure_us, secure_us / plain_us);
  (void)plain_client.Close();

  // Renewals: one token every 0.75 * 2.5 s; a read every 100 ms meanwhile.
  const auto per_renewal = std::chrono::milliseconds(1875);
  const int step = std::max(1, renewals / 10);
  std::printf("renewals  VmRSS kB\n");
  for (int n = 0; n <= renewals; ++n) {
    if (n % step == 0) std::printf("%8d  %8ld\n", n, RssKb());
    std::fflush(stdout);
    for (auto until = Clock::now() + per_renewal; Clock::now() < until;) {
      if (!fl::opcua::ReadNodeValues(secure_client, kBlock).ok()) {
        std::fprintf(stderr, "read failed after %d renewals\n", n);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  (void)secure_client.Close();
  return 0;
}
