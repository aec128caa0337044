// A process around NewOpcuaClient for the tests that watch the whole life of
// the client: its log lines on standard error, and how the process ends.
//
//   opcua_client_driver <uri> [--retry-ms N] [--keep-alive-ms N]
//
// Connects (plain session), prints "driver: connected" on standard output
// and then waits. SIGINT runs the shutdown close and ends with status 0; a
// failed keep-alive read ends the process with status 1 and a fatal line, as
// the service does.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "intake/plc_options.h"
#include "log/logger.h"
#include "opcua/client/opcua_client.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <uri> [--retry-ms N] [--keep-alive-ms N]\n", argv[0]);
    return 2;
  }
  fl::opcua::OpcuaClientOptions options;
  options.endpoint_url = argv[1];
  options.log = fl::intake::ServiceClientLog();
  options.on_keep_alive_failure = [](const fl::Error& error) {
    fl::log::Log().Fatal(error.message());
  };
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::chrono::milliseconds value{std::atoll(argv[i + 1])};
    if (flag == "--retry-ms") {
      options.connect_retry = value;
    } else if (flag == "--keep-alive-ms") {
      options.keep_alive_interval = value;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);  // every thread started below inherits it

  fl::log::Log().SetLevel(fl::log::Level::kDebug);
  std::unique_ptr<fl::opcua::OpcuaClient> oc =
      fl::opcua::NewOpcuaClient(std::move(options)).value();
  std::printf("driver: connected\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&interrupt, &sig);
  oc->Close();
  std::printf("driver: closed\n");
  return 0;
}
