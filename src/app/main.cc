// Process entry of feeding-logger: reads the settings, brings the system up in
// a fixed order, connects the feeding source to the delivery handler, waits
// for the interrupt signal and shuts down in order. The only place that reads
// the global settings and the only place that ends the process.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "app/lifecycle.h"
#include "config/global_config.h"
#include "config/node_map.h"
#include "config/settings.h"
#include "delivery/feeding_delivery.h"
#include "delivery/point_buffer.h"
#include "intake/plc_source.h"
#include "intake/test_feeding.h"
#include "log/logger.h"
#include "log/setup.h"
#include "net/http_client.h"
#include "opcua/client/opcua_client.h"

namespace fl::app {
namespace {

delivery::DeliveryOptions DeliveryOptionsFrom(const config::GlobalConfig& settings) {
  delivery::DeliveryOptions options;
  options.cloud = {settings.TarvoApiConnectionString, settings.TarvoClientId,
                   settings.TarvoApiToken};
  options.locale = settings.Locale;
  options.sync_substrate_list = settings.SyncSubstratelist;
  return options;
}

opcua::OpcuaClientOptions OpcuaOptionsFrom(const config::GlobalConfig& settings) {
  opcua::OpcuaClientOptions options;
  options.endpoint_url = PlcEndpointUrl(settings);
  options.identity = {settings.OpcuaUsername, settings.OpcuaPassword};
  options.security =
      settings.OpcuaTlsEnabled ? opcua::SessionSecurity::kSecure : opcua::SessionSecurity::kPlain;
  // The supervisor restarts the process; a new one starts with a new session.
  options.on_keep_alive_failure = [](const Error& error) { log::Log().Fatal(error.message()); };
  return options;
}

// Everything after the interrupt happens here; the process ends at its end,
// without returning: the feeding task and the subscription's callback task
// end with the process wherever they are, and nothing is torn down underneath
// them.
[[noreturn]] void Run() {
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

  Result<std::unique_ptr<delivery::PointBuffer>> buffer =
      delivery::PointBuffer::Open(delivery::storagePath());
  if (!buffer.ok()) log::Log().Fatal(buffer.error().message());
  shutdown.Register([&buffer] { (*buffer)->Close(); });

  std::unique_ptr<opcua::OpcuaClient> plc;
  if (!settings.TestMode) {
    Result<std::unique_ptr<opcua::OpcuaClient>> connected =
        opcua::NewOpcuaClient(OpcuaOptionsFrom(settings));
    if (!connected.ok()) log::Log().Fatal(connected.error().message());
    plc = std::move(connected).value();
    shutdown.Register([&plc] { plc->Close(); });
  }

  // The feeding road: a source (the PLC handshake or the test-mode generator)
  // hands each feeding to the delivery handler.
  net::HttpClient cloud(net::HttpClientOptions{.total_timeout = delivery::kUploadTimeout});
  delivery::FeedingDelivery delivery(DeliveryOptionsFrom(settings), &cloud, buffer->get());
  feeding::FeedingHandler handler = [&delivery](const feeding::LogFeeding& feeding) {
    return delivery.Handle(feeding);
  };
  std::unique_ptr<intake::PlcFeedingSource> plc_source;
  if (plc != nullptr) {
    plc_source =
        std::make_unique<intake::PlcFeedingSource>(*plc, config::Nodes->LogFeedingNode, handler);
  }

  // The feeding task: the start-up send, then the source. In test mode it
  // runs the generator for the life of the process; with a PLC it ends once
  // subscribed, and the handshake runs on the subscription's callback task.
  std::thread feeding_task([&delivery, &handler, &plc_source] {
    delivery.Start();
    log::Log().Info("Starting log feeding watcher...");
    if (plc_source == nullptr) intake::RunTestFeedings(handler);
    Status subscribed = plc_source->Start();
    if (!subscribed.ok()) log::Log().Fatal(subscribed.message());
  });

  SubscribeInterrupt();
  std::string signal_name = WaitForInterrupt();
  std::string line = ShutdownLine(std::chrono::system_clock::now(),
                                  "Recieved terminate, graceful shutdown " + signal_name);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  shutdown.RunAll();
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace
}  // namespace fl::app

int main() { fl::app::Run(); }
