#include "log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "log/capture_writer.h"
#include "log/multi_writer.h"
#include "log/text_formatter.h"

namespace fl::log {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The message of each line (the logger's lines are formatted by the test's
// simple formatter below).
class MessageFormatter : public Formatter {
 public:
  std::string Format(const Entry& entry) const override { return entry.message; }
};

struct TestLogger {
  TestLogger() {
    logger.SetOutput(out);
    logger.SetFormatter(std::make_shared<MessageFormatter>());
  }
  Logger logger;
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
};

TEST(LoggerTest, PassesEntriesAtOrAboveItsLevel) {
  const struct {
    Level threshold;
    std::vector<std::string> written;
  } cases[] = {
      {Level::kWarning, {"warning", "error"}},
      {Level::kInfo, {"info", "warning", "error"}},
      {Level::kDebug, {"debug", "info", "warning", "error"}},
      {Level::kTrace, {"trace", "debug", "info", "warning", "error"}},
  };
  for (const auto& c : cases) {
    TestLogger t;
    t.logger.SetLevel(c.threshold);
    t.logger.Trace("trace");
    t.logger.Debug("debug");
    t.logger.WithField("k", "v").Info("info");
    t.logger.Warn("warning");
    t.logger.Error("error");
    EXPECT_EQ(t.out->lines(), c.written) << "threshold " << LevelName(c.threshold);
  }
}

TEST(LoggerTest, SharedLoggerStartsAtInfoOnStandardErrorWithRfc3339Stamps) {
  EXPECT_EQ(Log().level(), Level::kInfo);
  ::testing::internal::CaptureStderr();
  Log().Debug("Hidden detail");
  Log().Info("Started");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err,
              ContainsRegex(R"re(^time="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})re"
                            R"re((Z|[+-][0-9]{2}:[0-9]{2})" level=info msg=Started)re"
                            "\n$"));
  EXPECT_THAT(err, Not(HasSubstr("Hidden detail")));
}

TEST(LoggerTest, LogDefaultCarriesTarvoApiInKeyOrder) {
  auto out = std::make_shared<CaptureWriter>();
  Log().SetOutput(out);
  EntryBuilder base = LogDefault();
  base.WithField("zone", "b").WithField("amount", 12).WithField("ok", true).Info("Upload failed");
  base.Info("Plain");
  Log().SetOutput(std::make_shared<StderrWriter>());

  std::vector<std::string> lines = out->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(
      lines[0],
      HasSubstr(" level=info msg=\"Upload failed\" amount=12 message=Tarvo-API ok=true zone=b\n"));
  EXPECT_THAT(lines[1],
              HasSubstr(" level=info msg=Plain message=Tarvo-API\n"));  // the base is unchanged
}

// Records what it saw of the logger's output when it fired, and logs through
// the same logger, which only works when hooks run outside the logger's lock.
class ProbeHook : public Hook {
 public:
  ProbeHook(TestLogger* t, Status result) : t_(t), result_(std::move(result)) {}
  std::vector<Level> Levels() const override { return {Level::kWarning, Level::kError}; }
  Status Fire(const Entry& entry) override {
    fired.push_back(entry.message);
    lines_before.push_back(t_->out->lines().size());
    t_->logger.Info("From hook");
    return result_;
  }
  std::vector<std::string> fired;
  std::vector<size_t> lines_before;

 private:
  TestLogger* t_;
  Status result_;
};

TEST(LoggerTest, HooksRunForTheirLevelsOutsideTheLockBeforeTheLine) {
  TestLogger t;
  auto hook = std::make_shared<ProbeHook>(&t, OkStatus());
  t.logger.AddHook(hook);
  t.logger.Info("Info");
  t.logger.Warn("Warning");
  EXPECT_THAT(hook->fired, ElementsAre("Warning"));
  EXPECT_THAT(hook->lines_before, ElementsAre(1u));  // only "Info" was written when it fired
  EXPECT_THAT(t.out->lines(), ElementsAre("Info", "From hook", "Warning"));
}

class FailingWriter : public Writer {
 public:
  Status Write(std::string_view) override { return Error("disk full"); }
};

TEST(LoggerTest, HookAndOutputFailuresGoToStandardError) {
  TestLogger t;
  t.logger.AddHook(std::make_shared<ProbeHook>(&t, Error("collector down")));
  ::testing::internal::CaptureStderr();
  t.logger.Error("Still written");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to fire hook: collector down\n");
  EXPECT_THAT(t.out->lines(), ElementsAre("From hook", "Still written"));

  t.logger.SetOutput(std::make_shared<FailingWriter>());
  ::testing::internal::CaptureStderr();
  t.logger.Info("Lost");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to write to log, disk full\n");
}

TEST(MultiWriterTest, WritesInOrderAndStopsAtTheFirstFailure) {
  auto first = std::make_shared<CaptureWriter>();
  auto last = std::make_shared<CaptureWriter>();
  MultiWriter ok({first, last});
  ASSERT_TRUE(ok.Write("one\n").ok());
  EXPECT_THAT(first->lines(), ElementsAre("one\n"));
  EXPECT_THAT(last->lines(), ElementsAre("one\n"));

  MultiWriter failing_first({std::make_shared<FailingWriter>(), last});
  Status s = failing_first.Write("two\n");
  EXPECT_EQ(s.message(), "disk full");
  EXPECT_THAT(last->lines(), ElementsAre("one\n"));  // the file never gets a line stderr refused

  MultiWriter failing_last({first, std::make_shared<FailingWriter>()});
  EXPECT_FALSE(failing_last.Write("three\n").ok());
  EXPECT_THAT(first->lines(), ElementsAre("one\n", "three\n"));
}

// Appends each line in two steps with a pause between, unguarded: lines can only
// stay whole if the logger serialises its writes.
class TwoStepWriter : public Writer {
 public:
  Status Write(std::string_view line) override {
    size_t half = line.size() / 2;
    text.append(line.substr(0, half));
    std::this_thread::yield();
    text.append(line.substr(half));
    return OkStatus();
  }
  std::string text;
};

TEST(LoggerTest, ConcurrentLinesNeverInterleave) {
  Logger logger;
  auto out = std::make_shared<TwoStepWriter>();
  logger.SetOutput(out);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i)
        logger.WithField("task", t).WithField("n", i).Info("Line from a task");
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> seen;
  size_t start = 0, count = 0;
  for (size_t nl; (nl = out->text.find('\n', start)) != std::string::npos;
       start = nl + 1, ++count) {
    std::string line = out->text.substr(start, nl - start);
    ASSERT_THAT(
        line,
        ContainsRegex(R"(^time="[^"]+" level=info msg="Line from a task" n=[0-9]+ task=[0-9]$)"));
    seen.insert(line.substr(line.find(" n=")));
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(start, out->text.size());
}

void SayCleanUpRan() { (void)!write(2, "clean-up ran\n", 13); }

class FatalNoteHook : public Hook {
 public:
  std::vector<Level> Levels() const override { return {Level::kFatal}; }
  Status Fire(const Entry&) override {
    (void)!write(2, "hook fired\n", 11);
    return OkStatus();
  }
};

TEST(LoggerDeathTest, FatalWritesFiresHooksAndExitsWithStatusOneWithoutCleanUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(SayCleanUpRan);
        Logger logger;
        logger.AddHook(std::make_shared<FatalNoteHook>());
        logger.WithField("path", "/data").Fatal("Cannot open point buffer");
      },
      ::testing::ExitedWithCode(1),
      AllOf(ContainsRegex("hook fired\ntime=\"[^\"]+\" level=fatal msg=\"Cannot open point "
                          "buffer\" path=/data\n"),
            Not(HasSubstr("clean-up ran"))));
}

}  // namespace
}  // namespace fl::log
