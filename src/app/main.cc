// Process entry of feeding-logger: reads the settings, sets up logging, runs
// the service until a stop request and ends the process with the service's
// exit status. The only place that reads the settings files for the service
// and the only place that ends the process.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "app/command_line.h"
#include "app/lifecycle.h"
#include "app/process_lock.h"
#include "app/service.h"
#include "config/node_map.h"
#include "config/settings.h"
#include "config/settings_logger.h"
#include "log/logger.h"
#include "log/setup.h"
#include "store/point_buffer.h"

namespace fl::app {
namespace {

int Run() {
  Result<std::unique_ptr<StopRequests>> stop_requests = StopRequests::Open();
  if (!stop_requests.ok()) {
    log::Log().Error("Cannot start: " + stop_requests.error().message());
    return 1;
  }
  StopRequests& stops = **stop_requests;

  Result<config::LoadedSettings> loaded = config::LoadSettings();
  if (!loaded.ok()) config::SettingsLog().Fatal(loaded.error().message());
  const config::Settings& settings = loaded->values;
  // One service per settings directory, held until the process ends.
  Result<std::unique_ptr<ProcessLock>> lock = ProcessLock::Take(SettingsDirectory(loaded->path));
  if (!lock.ok()) config::SettingsLog().Fatal("Cannot start: " + lock.error().message());
  // A changed settings file stops the service; the supervisor starts it again
  // with the new settings.
  Result<std::unique_ptr<config::SettingsWatch>> watch = config::WatchSettingsFile(
      loaded->path, [&stops](const std::string&) { stops.Post(StopCause::kSettingsChanged); });
  if (!watch.ok()) return 1;  // without a watch a settings change would go unseen: no start
  Result<config::OpcuaNodes> nodes = config::SetupServiceConfig();

  log::LoggerOptions logging;
  logging.debug_mode = settings.debug_mode;
  logging.sentry_dsn = settings.sentry_dsn;
  logging.sentry_organisation = settings.sentry_organisation;
  if (Status logger = log::SetupLogger(logging); !logger.ok()) {
    log::PrintPlain(logger.message());
    return 1;
  }

  // The PLC handshake cannot work without the node map: stop here, before
  // anything is opened, and say which file to mend.
  if (!settings.test_mode && !nodes.ok()) {
    log::Log().Fatal("PLC node map " + config::NodeMapFilePath() + " could not be loaded (" +
                     nodes.error().message() + "); fix or remove the file and start again");
  }

  Service service(settings, nodes.ok() ? nodes->log_feeding_node : config::LogFeedingNode{},
                  std::move(watch).value(), stops);
  return service.Run();
}

}  // namespace
}  // namespace fl::app

int main(int argc, char** argv) {
  // The process holds the PLC password, the API token and the client's
  // private key: no core dump (the watchdog's SIGABRT included) may carry them.
  prctl(PR_SET_DUMPABLE, 0);
  // `feeding-logger backlog --resend` signals the holder of the point buffer
  // (app/status_file.h): never a reason to end, whatever this process runs.
  signal(fl::store::kPutBackSignal, SIG_IGN);
  if (std::optional<int> exit = fl::app::HandleCommandLine(argc, argv, std::cout)) return *exit;
  int status = fl::app::Run();
  // The service's threads are joined by now; the logger's (log file clean-up,
  // error reports) are stopped and joined here, the last ones.
  fl::log::ShutdownLogger();
  std::fflush(nullptr);
  _exit(status);
}
