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
#include "delivery/point_buffer.h"
#include "delivery/substrate_delivery.h"
#include "intake/watcher.h"
#include "log/logger.h"
#include "log/setup.h"
#include "opcua/client/opcua_client.h"

namespace fl::app {
namespace {

int Run() {
  ShutdownSteps shutdown;

  config::SetupGlobalConfig();
  Status node_map = config::SetupServiceConfig();
  const config::GlobalConfig& settings = config::GlobalConfigInstance;

  log::LoggerOptions logging;
  logging.debug_mode = settings.DebugMode;
  logging.sentry_dsn = settings.SentryDsn;
  logging.sentry_organisation = settings.SentryOrganisation;
  log::SetupLogger(logging);

  // The PLC handshake cannot work without the node map: stop here, before
  // anything is opened, and say which file to mend.
  if (!settings.TestMode && !config::Nodes.has_value()) {
    log::Log().Fatal("PLC node map " + config::getConfigPath() + " could not be loaded (" +
                     node_map.message() + "); fix or remove the file and start again");
  }

  delivery::InitDB();
  shutdown.Register([] { delivery::CloseDB(); });

  std::shared_ptr<opcua::OpcuaClient> oc = opcua::NewOpcuaClient(PlcEndpointUrl(settings));
  if (!settings.TestMode) shutdown.Register([oc] { oc->Close(); });

  std::thread([oc] {
    intake::SubstrateDeliveryStore store(oc.get());
    delivery::SubstrateDelivery delivery(&store);
    delivery.InitSubstrateDeliveryTarvoApi();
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
