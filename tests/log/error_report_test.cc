// The error-report client and hook against collector-stub.js on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "log/capture_writer.h"
#include "log/collector_stub.h"
#include "log/error_report_client.h"
#include "log/error_report_hook.h"
#include "log/logger.h"
#include "log/setup.h"

namespace fl::log {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kFlushTimeout = std::chrono::milliseconds(10000);

class ErrorReportTest : public ::testing::Test {
 protected:
  // A client for the stub, hooked into `logger` (by default `logger_`), which
  // then writes into `lines_`.
  std::shared_ptr<ErrorReportClient> Connect(const std::string& credentials,
                                             size_t queue_capacity = 30) {
    return Connect(logger_, credentials, queue_capacity);
  }
  std::shared_ptr<ErrorReportClient> Connect(Logger& logger, const std::string& credentials,
                                             size_t queue_capacity = 30) {
    ErrorReportOptions options;
    options.dsn = stub_.Dsn(credentials);
    options.context = {
        {{"organisation", "acme"}}, "tarvo-feeding-logger-service", "1.0.0", "production"};
    options.queue_capacity = queue_capacity;
    options.clock = [this] { return kStart + seconds(clock_offset_s_.load()); };
    Result<std::unique_ptr<ErrorReportClient>> client =
        ErrorReportClient::Create(std::move(options));
    EXPECT_TRUE(client.ok());
    std::shared_ptr<ErrorReportClient> shared = std::move(client).value();
    logger.AddHook(std::make_shared<ErrorReportHook>(shared));
    logger.SetOutput(lines_);
    return shared;
  }

  static constexpr SystemTime kStart = SystemTime(seconds(1715673600));
  std::atomic<int64_t> clock_offset_s_{0};
  CollectorStub stub_;
  Logger logger_;
  std::shared_ptr<CaptureWriter> lines_ = std::make_shared<CaptureWriter>();
};

TEST_F(ErrorReportTest, WarningAndWorseArriveWithLevelMessageFieldsAndTagInfoNever) {
  auto client = Connect("publickey123:topsecret");
  logger_.SetLevel(Level::kTrace);
  logger_.Trace("Warning: trace");
  logger_.Debug("Warning: debug");
  logger_.Info("Warning: an info line, whatever its text");
  logger_.WithField("amount", 12).WithField("message", "Tarvo-API").Warn("Upload failed");
  logger_.Error("Cannot write request status");
  logger_.Write(
      Entry{kStart, Level::kFatal, "Cannot open point buffer", {}});  // waits for delivery itself
  ASSERT_TRUE(client->Flush(kFlushTimeout));

  nlohmann::json events = stub_.Events();
  ASSERT_EQ(events.size(), 3u) << events.dump(2);
  const char* levels[] = {"warning", "error", "fatal"};
  const char* messages[] = {"Upload failed", "Cannot write request status",
                            "Cannot open point buffer"};
  for (size_t i = 0; i < 3; ++i) {
    const nlohmann::json& e = events[i];
    EXPECT_EQ(e["path"], "/api/42/envelope/");
    EXPECT_EQ(e["contentType"], "application/x-sentry-envelope");
    EXPECT_THAT(e["auth"].get<std::string>(), HasSubstr("sentry_version=7"));
    EXPECT_THAT(e["auth"].get<std::string>(), HasSubstr("sentry_key=publickey123"));
    EXPECT_EQ(e["header"]["event_id"], e["event"]["event_id"]);
    EXPECT_EQ(e["event"]["level"], levels[i]);
    EXPECT_EQ(e["event"]["message"]["formatted"], messages[i]);
    EXPECT_EQ(e["event"]["tags"], nlohmann::json({{"organisation", "acme"}}));
    EXPECT_EQ(e["event"]["server_name"], "tarvo-feeding-logger-service");
    EXPECT_EQ(e["event"]["release"], "1.0.0");
    EXPECT_EQ(e["event"]["environment"], "production");
  }
  EXPECT_EQ(events[0]["event"]["extra"],
            nlohmann::json({{"amount", "12"}, {"message", "Tarvo-API"}}));
  EXPECT_EQ(events[0]["event"]["timestamp"].get<std::string>().size(),
            24u);  // 2024-05-14T08:00:00.000Z
  EXPECT_THAT(events.dump(), Not(HasSubstr("topsecret")));
  for (const std::string& line : lines_->lines()) EXPECT_THAT(line, Not(HasSubstr("publickey123")));
  EXPECT_EQ(client->stats().sent, 3u);
}

TEST_F(ErrorReportTest, StalledCollectorHoldsUpNoCallerAndLosesNoLine) {
  stub_.SetMode({{"mode", "stall"}});
  auto client = Connect("publickey123", /*queue_capacity=*/5);
  constexpr int kWarnings = 200;
  for (int i = 0; i < kWarnings; ++i) logger_.WithField("n", i).Warn("Upload failed");

  EXPECT_EQ(lines_->lines().size(), static_cast<size_t>(kWarnings));
  EXPECT_EQ(stub_.Stats()["answered"], 0);  // every caller returned without an answer
  const uint64_t dropped = client->stats().dropped_queue_full;
  EXPECT_GE(dropped, kWarnings - 5u - 1u);  // five queued, at most one in flight
  EXPECT_LE(dropped, kWarnings - 5u);

  stub_.SetMode({{"mode", "ok"}});
  ASSERT_TRUE(client->Flush(kFlushTimeout));
  EXPECT_EQ(client->stats().sent, kWarnings - dropped);
  EXPECT_EQ(stub_.Events().size(), kWarnings - dropped);
}

TEST_F(ErrorReportTest, RefusingCollectorHoldsUpNoCallerAndLosesNoLine) {
  stub_.SetMode({{"mode", "refuse"}});
  auto client = Connect("publickey123");
  for (int i = 0; i < 50; ++i) logger_.Warn("Upload failed");
  EXPECT_EQ(lines_->lines().size(), 50u);
  ASSERT_TRUE(client->Flush(kFlushTimeout));
  ErrorReportClient::Stats stats = client->stats();
  EXPECT_EQ(stats.sent, 0u);
  EXPECT_EQ(stats.failed + stats.dropped_queue_full, 50u);
  EXPECT_GE(stub_.Stats()["refused"].get<int>(), 1);
}

TEST_F(ErrorReportTest, HonoursTheCollectorsRateLimitAnswers) {
  const struct {
    const char* what;
    int status;
    nlohmann::json headers;
    int64_t limited_s;  // 0: events are not limited
  } cases[] = {
      {"429 with Retry-After", 429, {{"Retry-After", "60"}}, 60},
      {"limit on errors in a success answer",
       200,
       {{"X-Sentry-Rate-Limits", "120:error:project"}},
       120},
      {"limit on another category", 429, {{"X-Sentry-Rate-Limits", "120:transaction:key"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock_offset_s_ = 0;
    Logger logger;
    auto client = Connect(logger, "publickey123");
    const size_t before = stub_.Events().size();
    stub_.SetMode({{"mode", "status"}, {"status", c.status}, {"headers", c.headers}});
    logger.Warn("First");
    ASSERT_TRUE(client->Flush(kFlushTimeout));
    stub_.SetMode({{"mode", "ok"}});

    logger.Warn("Second");
    ASSERT_TRUE(client->Flush(kFlushTimeout));
    if (c.limited_s == 0) {
      EXPECT_EQ(stub_.Events().size(), before + 2);
      continue;
    }
    EXPECT_EQ(stub_.Events().size(), before + 1);  // held back by the limit
    EXPECT_EQ(client->stats().dropped_rate_limited, c.status == 429 ? 2u : 1u);

    clock_offset_s_ = c.limited_s;
    logger.Warn("Third");
    ASSERT_TRUE(client->Flush(kFlushTimeout));
    nlohmann::json events = stub_.Events();
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events.back()["event"]["message"]["formatted"], "Third");
  }
}

// The names of the process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = fl::testing::ReadFile(task.path() / "comm");
    names.push_back(comm.substr(0, comm.find('\n')));
  }
  return names;
}

// ShutdownLogger sends the queued report to a collector that answers, gives
// one that does not the flush bound (and the cut of the exchange in flight),
// and leaves neither the sender nor the clean-up thread running. The shared
// logger is configured once per process: each case runs in a forked child.
TEST_F(ErrorReportTest, ShutdownLoggerSendsOrDropsTheQueueAndJoinsTheTasks) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const char* mode : {"ok", "stall"}) {
    SCOPED_TRACE(mode);
    stub_.SetMode({{"mode", mode}});
    const nlohmann::json before = stub_.Stats();
    fl::testing::TempDir logs;
    LoggerOptions options;
    options.sentry_dsn = stub_.Dsn("publickey123");
    options.paths.log_dir = logs.path();
    EXPECT_EXIT(
        {
          if (!SetupLogger(options).ok()) _exit(2);
          Log().Warn("Upload failed");  // opens the log file: a clean-up pass starts
          const auto started = std::chrono::steady_clock::now();
          ShutdownLogger(std::chrono::milliseconds(300));
          if (std::chrono::steady_clock::now() - started > seconds(5)) _exit(3);
          for (const std::string& name : ThreadNames()) {
            if (name == "error-reports" || name == "log-cleanup") _exit(4);
          }
          Log().Warn("After the shutdown");  // still logged, not reported
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "After the shutdown");
    const nlohmann::json after = stub_.Stats();
    EXPECT_EQ(after["received"].get<int>() - before["received"].get<int>(), 1) << after.dump();
    EXPECT_EQ(after["answered"].get<int>() - before["answered"].get<int>(),
              std::string(mode) == "ok" ? 1 : 0)
        << after.dump();
  }
}

}  // namespace
}  // namespace fl::log
