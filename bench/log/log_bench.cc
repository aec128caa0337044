// Cost of logging on the caller's thread with the logger configured as in the
// service: the text form, standard error (redirected to /dev/null here) and the
// rotating log file in a temporary directory.
//
//   BM_InfoLineToStderrAndFile         one info line with two fields
//   BM_WarningWithUnreachableCollector one warning with the error-report hook
//                                      whose collector refuses connections
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/strings.h"
#include "log/error_report_client.h"
#include "log/error_report_hook.h"
#include "log/logger.h"
#include "log/multi_writer.h"
#include "log/rotating_file.h"
#include "log/text_formatter.h"

namespace fl::log {
namespace {

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)!bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Standard error to /dev/null and a temporary log directory, for one run.
class Fixture {
 public:
  Fixture() {
    saved_stderr_ = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
    char tmpl[] = "/tmp/fl-log-bench.XXXXXX";
    dir_ = mkdtemp(tmpl);
    logger_.SetFormatter(std::make_shared<TextFormatter>(TimeLayout::kRfc1123Z));
    file_ = std::make_shared<RotatingFile>(
        RotatingFileOptions{.filename = dir_ + "/tarvo-feeding-logger.log"});
    logger_.SetOutput(std::make_shared<MultiWriter>(
        std::vector<std::shared_ptr<Writer>>{std::make_shared<StderrWriter>(), file_}));
  }
  ~Fixture() {
    file_->WaitForCleanup();
    std::filesystem::remove_all(dir_);
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
  }
  Logger& logger() { return logger_; }

 private:
  int saved_stderr_;
  std::string dir_;
  std::shared_ptr<RotatingFile> file_;
  Logger logger_;
};

void BM_InfoLineToStderrAndFile(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.logger()
        .WithField("material", 1017)
        .WithField("message", "Tarvo-API")
        .Info("Substrate list updated");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoLineToStderrAndFile);

void BM_WarningWithUnreachableCollector(benchmark::State& state) {
  Fixture f;
  ErrorReportOptions options;
  options.dsn = StrCat("http://publickey@127.0.0.1:", ClosedPort(), "/42");
  options.context = {
      {{"organisation", "bench"}}, "tarvo-feeding-logger-service", "1.0.0", "production"};
  std::shared_ptr<ErrorReportClient> client = std::move(ErrorReportClient::Create(options)).value();
  f.logger().AddHook(std::make_shared<ErrorReportHook>(client));
  for (auto _ : state) {
    f.logger().WithField("material", 1017).WithField("message", "Tarvo-API").Warn("Upload failed");
  }
  ErrorReportClient::Stats stats = client->stats();
  state.counters["dropped_queue_full"] = static_cast<double>(stats.dropped_queue_full);
  state.counters["failed_sends"] = static_cast<double>(stats.failed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarningWithUnreachableCollector);

}  // namespace
}  // namespace fl::log

BENCHMARK_MAIN();
