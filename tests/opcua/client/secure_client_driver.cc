// A process around NewOpcuaClient with opcua_tls_enabled, for the tests of
// the secure start-up: its log lines on standard error, the certificate
// files it leaves in its working directory, and how it ends.
//
//   secure_client_driver <uri> <user> <password> [--retry-ms N] [--read-every-ms N]
//                        [--server-certificate FILE] [--reconnect-ms N]
//                        [--security-policy NAME]
//
// Connects (secure session), prints "driver: connected" and then, with
// --read-every-ms, reads the server's current time that often and prints
// "driver: read ok" or "driver: read failed: <error>". SIGINT closes the
// client and ends with status 0; fatal lines end it with status 1, as does a
// refused server certificate (as the service does it). The pin file is
// trusted-plc.pem in its working directory, and no earlier one is adopted.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "intake/plc_options.h"
#include "log/logger.h"
#include "opcua/client/opcua_client.h"
#include "opcua/client/secure_start.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s <uri> <user> <password> [--retry-ms N] [--read-every-ms N] "
                 "[--server-certificate FILE] [--reconnect-ms N] [--security-policy NAME]\n",
                 argv[0]);
    return 2;
  }
  fl::opcua::OpcuaClientOptions options;
  options.endpoint_url = argv[1];
  options.log = fl::intake::ServiceClientLog();
  options.security = fl::opcua::SessionSecurity::kSecure;
  options.identity = {argv[2], argv[3]};
  options.pin_file = "trusted-plc.pem";
  options.earlier_pin_file.clear();
  options.on_keep_alive_failure = [](const fl::Error& error) {
    fl::log::Log().Fatal(error.message());
  };
  options.on_untrusted_server = [](const fl::Error& refusal) {
    fl::log::Log().Fatal(refusal.message());
  };
  std::chrono::milliseconds read_every{0};
  for (int i = 4; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::chrono::milliseconds value{std::atoll(argv[i + 1])};
    if (flag == "--retry-ms") {
      options.connect_retry = value;
    } else if (flag == "--reconnect-ms") {
      options.reconnect_retry = value;
    } else if (flag == "--read-every-ms") {
      read_every = value;
    } else if (flag == "--server-certificate") {
      options.server_certificate_file = argv[i + 1];
    } else if (flag == "--security-policy") {
      fl::Result<const fl::opcua::SecurePolicySuite*> policy =
          fl::opcua::ParseRequiredSecurePolicy(argv[i + 1]);
      if (!policy.ok()) {
        std::fprintf(stderr, "%s\n", policy.error().message().c_str());
        return 2;
      }
      options.security_policy = *policy;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  fl::log::Log().SetLevel(fl::log::Level::kDebug);
  // As the service does: a failed secure start-up is a fatal line.
  fl::Result<std::unique_ptr<fl::opcua::OpcuaClient>> connected =
      fl::opcua::NewOpcuaClient(std::move(options));
  if (!connected.ok()) fl::log::Log().Fatal(connected.error().message());
  std::unique_ptr<fl::opcua::OpcuaClient> oc = std::move(connected).value();
  std::printf("driver: connected\n");
  std::fflush(stdout);

  std::atomic<bool> stopping{false};
  std::thread reader;
  if (read_every.count() > 0) {
    reader = std::thread([&] {
      while (true) {
        std::this_thread::sleep_for(read_every);
        if (stopping) return;
        auto values = oc->ReadValues({"ns=0;i=2258"});
        std::printf(values.ok() ? "driver: read ok\n" : "driver: read failed: %s\n",
                    values.ok() ? "" : values.error().message().c_str());
        std::fflush(stdout);
      }
    });
  }
  int sig = 0;
  sigwait(&interrupt, &sig);
  stopping = true;
  if (reader.joinable()) reader.join();
  oc->Close();
  std::printf("driver: closed\n");
  return 0;
}
