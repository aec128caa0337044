// Process entry of feeding-logger: reads the settings, brings the system up in
// a fixed order, connects the feeding source to the delivery handler, waits
// for the interrupt signal and shuts down in order. The only place that reads
// the global settings and the only place that ends the process.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "app/command_line.h"
#include "app/lifecycle.h"
#include "app/service_notifier.h"
#include "app/service_status.h"
#include "app/watchdog.h"
#include "common/strings.h"
#include "config/global_config.h"
#include "config/node_map.h"
#include "config/settings.h"
#include "config/settings_logger.h"
#include "delivery/buffer_slot.h"
#include "delivery/feeding_delivery.h"
#include "intake/plc_source.h"
#include "intake/test_feeding.h"
#include "log/logger.h"
#include "log/setup.h"
#include "net/http_client.h"
#include "opcua/client/opcua_client.h"

namespace fl::app {
namespace {

using PlcLink = ServiceStatus::PlcLink;

delivery::DeliveryOptions DeliveryOptionsFrom(const config::GlobalConfig& settings) {
  delivery::DeliveryOptions options;
  options.cloud = {settings.TarvoApiConnectionString, settings.TarvoClientId,
                   settings.TarvoApiToken};
  options.locale = settings.Locale;
  options.sync_substrate_list = settings.SyncSubstratelist;
  return options;
}

// The notifier for $NOTIFY_SOCKET; a disabled one when the variable is unset
// or unusable (logged: the service runs on without notifications).
std::unique_ptr<ServiceNotifier> NotifierFromEnvironment() {
  Result<std::unique_ptr<ServiceNotifier>> notifier = ServiceNotifier::FromEnvironment();
  if (notifier.ok()) return std::move(notifier).value();
  log::Log().Error("Service manager notifications are off: " + notifier.error().message());
  return ServiceNotifier::Open("").value();
}

// The watchdog pings, when the unit asks for them: every timeout / 4 while
// every pulse is alive. Null without a watchdog.
std::unique_ptr<WatchdogPinger> StartWatchdog(const ServiceNotifier* notifier,
                                              std::vector<const Pulse*> pulses) {
  Result<std::optional<std::chrono::microseconds>> timeout = WatchdogTimeoutFromEnvironment();
  if (!timeout.ok()) {
    log::Log().Error("Service watchdog is off: " + timeout.error().message());
    return nullptr;
  }
  if (!timeout->has_value()) return nullptr;
  return std::make_unique<WatchdogPinger>(
      notifier, **timeout, std::move(pulses),
      [](const std::string& fault) { log::Log().Warn("Service watchdog not notified: " + fault); },
      [] { log::Log().Info("Service watchdog notified again"); });
}

// Opens the point buffer at start. A damaged store ends the process with a
// way out; any other failure (a full disk, say) leaves the service running
// without it until the delivery handler can open it.
void OpenPointBuffer(delivery::BufferSlot& buffer) {
  bool damaged = false;
  Status opened = buffer.Open(&damaged);
  if (opened.ok()) return;
  if (damaged) {
    log::Log().Fatal(StrCat("Point buffer ", buffer.dir(), " is damaged (", opened.message(),
                            "); stop the service, move the directory ", buffer.dir(),
                            " away and start again (the points it holds are then not sent)"));
  }
  log::Log().Error(StrCat("Point buffer ", buffer.dir(), " could not be opened (", opened.message(),
                          "); feedings are sent without it until it can be opened"));
}

opcua::OpcuaClientOptions OpcuaOptionsFrom(const config::GlobalConfig& settings) {
  opcua::OpcuaClientOptions options;
  options.endpoint_url = PlcEndpointUrl(settings);
  options.identity = {settings.OpcuaUsername, settings.OpcuaPassword};
  options.security =
      settings.OpcuaTlsEnabled ? opcua::SessionSecurity::kSecure : opcua::SessionSecurity::kPlain;
  options.server_certificate_file = settings.OpcuaServerCertificate;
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

  // A changed settings file ends the process; the supervisor starts it again
  // with the new settings.
  Result<std::string> settings_file = config::SetupGlobalConfig();
  if (!settings_file.ok()) config::SettingsLog().Fatal(settings_file.error().message());
  Status watched = config::WatchGlobalConfig(*settings_file, [](const std::string&) {
    std::fflush(stdout);
    _exit(0);
  });
  if (!watched.ok()) {  // without a watch a settings change would go unseen: no start
    std::fflush(nullptr);
    _exit(1);
  }
  Status node_map = config::SetupServiceConfig();
  const config::GlobalConfig& settings = config::GlobalConfigInstance;

  log::LoggerOptions logging;
  logging.debug_mode = settings.DebugMode;
  logging.sentry_dsn = settings.SentryDsn;
  logging.sentry_organisation = settings.SentryOrganisation;
  if (Status logger = log::SetupLogger(logging); !logger.ok()) {
    log::PrintPlain(logger.message());
    std::fflush(nullptr);
    _exit(1);
  }

  // The PLC handshake cannot work without the node map: stop here, before
  // anything is opened, and say which file to mend.
  if (!settings.TestMode && !config::Nodes.has_value()) {
    log::Log().Fatal("PLC node map " + config::getConfigPath() + " could not be loaded (" +
                     node_map.message() + "); fix or remove the file and start again");
  }

  // What systemd hears: the status line, readiness, watchdog pings, stopping.
  std::unique_ptr<ServiceNotifier> notifier = NotifierFromEnvironment();
  ServiceStatus status(settings.TestMode ? PlcLink::kTestMode : PlcLink::kConnecting,
                       [&notifier](const std::string& line) { (void)notifier->SetStatus(line); });
  // The signs of life: the feeding source (the keep-alive read, or the test
  // generator's rounds) and the delivery handler while it works.
  Pulse source_pulse(settings.TestMode ? "test feedings" : "PLC keep-alive",
                     settings.TestMode ? kTestFeedingMaxQuiet : kKeepAliveMaxQuiet, kNoLimit);
  Pulse delivery_pulse("delivery", kNoLimit, kDeliveryMaxBusy);

  delivery::BufferSlot buffer(delivery::storagePath());
  OpenPointBuffer(buffer);
  shutdown.Register([&buffer] { buffer.Close(); });

  std::unique_ptr<opcua::OpcuaClient> plc;
  if (!settings.TestMode) {
    opcua::OpcuaClientOptions options = OpcuaOptionsFrom(settings);
    options.on_keep_alive_success = [&status, &source_pulse] {
      source_pulse.Beat();
      status.SetPlcLink(PlcLink::kConnected);
    };
    options.on_connection_lost = [&status](const Error&) {
      status.SetPlcLink(PlcLink::kReconnecting);
    };
    // Another certificate at the PLC's address: no session, and the process
    // ends so that a person decides (check --trust).
    options.on_untrusted_server = [&status](const Error& refusal) {
      status.RefusePlc(refusal.message());
      log::Log().Fatal(refusal.message());
    };
    Result<std::unique_ptr<opcua::OpcuaClient>> connected =
        opcua::NewOpcuaClient(std::move(options));
    if (!connected.ok()) log::Log().Fatal(connected.error().message());
    plc = std::move(connected).value();
    shutdown.Register([&plc] { plc->Close(); });
    source_pulse.Beat();
    status.SetPlcLink(PlcLink::kConnected);
  }

  // The feeding road: a source (the PLC handshake or the test-mode generator)
  // hands each feeding to the delivery handler.
  net::HttpClient cloud(net::HttpClientOptions{.total_timeout = delivery::kUploadTimeout});
  delivery::DeliveryEvents events;
  events.on_upload = [&status](SystemTime at) { status.RecordUpload(at); };
  events.on_points_waiting = [&status](size_t count) { status.SetPointsWaiting(count); };
  delivery::FeedingDelivery delivery(DeliveryOptionsFrom(settings), &cloud, &buffer,
                                     std::move(events));
  feeding::FeedingHandler handler = [&delivery, &delivery_pulse](const feeding::LogFeeding& f) {
    delivery_pulse.BeginWork();
    Status handled = delivery.Handle(f);
    delivery_pulse.EndWork();
    return handled;
  };
  auto start_delivery = [&delivery, &delivery_pulse] {
    delivery_pulse.BeginWork();
    delivery.Start();
    delivery_pulse.EndWork();
  };
  std::unique_ptr<intake::PlcFeedingSource> plc_source;
  if (plc != nullptr) {
    plc_source = std::make_unique<intake::PlcFeedingSource>(
        *plc, config::Nodes->LogFeedingNode, handler, [&status](uint16_t answer) {
          status.RecordFeeding(std::chrono::system_clock::now(),
                               answer == intake::kStatusDelivered);
        });
  }
  std::unique_ptr<WatchdogPinger> watchdog =
      StartWatchdog(notifier.get(), {&source_pulse, &delivery_pulse});

  // The feeding task. With a PLC: write 0 and subscribe first, so that the PLC
  // is watched (and a feeding it announces is taken with 20 at once) before
  // the start-up send can wait on a slow cloud; the handshake's handler calls
  // wait for the start-up send inside the delivery handler. The task ends
  // after the start-up send; the handshake runs on the subscription's
  // callback task. In test mode: the start-up send, then the generator for
  // the life of the process.
  std::thread feeding_task([&] {
    if (plc_source == nullptr) {
      start_delivery();
      log::Log().Info("Starting log feeding watcher...");
      (void)notifier->Ready();
      intake::RunTestFeedings([&](const feeding::LogFeeding& f) {
        source_pulse.Beat();
        Status handled = handler(f);
        status.RecordFeeding(std::chrono::system_clock::now(), handled.ok());
        return handled;
      });
    }
    log::Log().Info("Starting log feeding watcher...");
    Status subscribed = plc_source->Start();
    if (!subscribed.ok()) log::Log().Fatal(subscribed.message());
    (void)notifier->Ready();
    start_delivery();
  });

  SubscribeInterrupt();
  std::string signal_name = WaitForInterrupt();
  std::string line = ShutdownLine(std::chrono::system_clock::now(),
                                  "Recieved terminate, graceful shutdown " + signal_name);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  (void)notifier->Stopping();
  shutdown.RunAll();
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace
}  // namespace fl::app

int main(int argc, char** argv) {
  if (std::optional<int> exit = fl::app::HandleCommandLine(argc, argv, std::cout)) return *exit;
  fl::app::Run();
}
