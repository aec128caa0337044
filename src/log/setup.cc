#include "log/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "common/strings.h"
#include "common/version.h"
#include "log/error_report_client.h"
#include "log/error_report_hook.h"
#include "log/logger.h"
#include "log/multi_writer.h"
#include "log/rotating_file.h"
#include "log/text_formatter.h"

namespace fl::log {
namespace {

constexpr const char* kLogFileName = "tarvo-feeding-logger.log";
constexpr const char* kFallbackDir = "./log/";

ErrorReportOptions ReportOptions(const LoggerOptions& options) {
  ErrorReportOptions report;
  report.dsn = options.sentry_dsn;
  report.context.tags = {{"organisation", options.sentry_organisation}};
  report.context.server_name = "tarvo-feeding-logger-service";
  report.context.release = kVersion;
  report.context.environment = "production";
  return report;
}

// What SetupLogger started, until ShutdownLogger stops it. Main thread only.
struct Started {
  std::shared_ptr<ErrorReportClient> client;
  std::shared_ptr<RotatingFile> file;
};
Started& TheStarted() {
  static Started started;
  return started;
}

std::string LogFilePath(const std::string& log_dir) {
  if (!IsWritable(log_dir)) return StrCat(kFallbackDir, kLogFileName);
  return log_dir.ends_with('/') ? StrCat(log_dir, kLogFileName)
                                : StrCat(log_dir, "/", kLogFileName);
}

}  // namespace

Status SetupLogger(const LoggerOptions& options) {
  std::shared_ptr<ErrorReportClient> client;
  if (!options.sentry_dsn.empty()) {
    Result<std::unique_ptr<ErrorReportClient>> created =
        ErrorReportClient::Create(ReportOptions(options));
    if (!created.ok()) {
      return Error(StrCat("Error-report client initialisation: ", created.error().message()));
    }
    client = std::move(created).value();
  }

  std::string filename = LogFilePath(options.paths.log_dir);
  Logger& log = Log();
  log.SetFormatter(std::make_shared<TextFormatter>(TimeLayout::kRfc1123Z));
  log.SetLevel(options.debug_mode ? Level::kDebug : Level::kInfo);
  auto file = std::make_shared<RotatingFile>(RotatingFileOptions{.filename = filename});
  log.SetOutput(std::make_shared<MultiWriter>(
      std::vector<std::shared_ptr<Writer>>{std::make_shared<StderrWriter>(), file}));
  if (client != nullptr) log.AddHook(std::make_shared<ErrorReportHook>(client));
  TheStarted() = Started{std::move(client), std::move(file)};
  return OkStatus();
}

void ShutdownLogger(std::chrono::milliseconds flush_bound) {
  Started started = std::exchange(TheStarted(), Started{});
  if (started.client != nullptr) {
    (void)started.client->Flush(flush_bound);
    started.client->Stop();
  }
  if (started.file != nullptr) started.file->StopCleanup();
}

bool IsWritable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    PrintPlain("Path doesn't exist");
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    PrintPlain("Path isn't a directory");
    return false;
  }
  if ((st.st_mode & S_IWUSR) == 0) {
    PrintPlain("Write permission bit is not set on this file for user");
    return false;
  }
  return true;
}

}  // namespace fl::log
