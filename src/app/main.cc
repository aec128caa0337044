// Process entry of feeding-logger: brings the system up in a fixed order, runs
// the delivery task, waits for the interrupt signal and shuts down in order.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "app/lifecycle.h"
#include "config/global_config.h"
#include "config/node_map.h"
#include "config/settings.h"
#include "intake/watcher.h"
#include "log/logger.h"

namespace fl::app {
namespace {

int Run() {
  ShutdownSteps shutdown;

  config::SetupGlobalConfig();
  config::SetupServiceConfig();

  std::thread([] {
    intake::SubstrateDeliveryStore store(nullptr);
    store.WatchLogFeeding([](intake::LogFeeding feeding) {
      log::Log().Info("Feeding: " + intake::ToText(feeding));
      return OkStatus();
    });
  }).detach();

  SubscribeInterrupt();
  std::string signal_name = WaitForInterrupt();
  std::string line = ShutdownLine(std::chrono::system_clock::now(),
                                  "Recieved terminate, graceful shutdown " + signal_name);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  shutdown.RunAll();
  return 0;
}

}  // namespace
}  // namespace fl::app

int main() {
  int status = fl::app::Run();
  // Other tasks end with the process wherever they are; nothing is torn down
  // underneath them.
  std::fflush(nullptr);
  _exit(status);
}
