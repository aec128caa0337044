/*
 * Checks where log lines end up for different log directories: in the wanted directory, in ./log
 * under the working directory, or on standard error alone when neither can take a file. IsWritable
 * is tested directly on prepared directories, with its messages read from captured standard error.
 * SetupLogger runs mostly in child processes that write a line or two and leave through _exit; the
 * parent then checks the child's standard error, and in most of these tests the files it left
 * behind.
 */
#include "log/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "log/file_helpers.h"
#include "log/logger.h"
#include "testing/testing.h"

namespace fl::log {
namespace {

using ::fl::testing::ReadFile;
using ::fl::testing::TempDir;
using ::fl::testing::WriteFile;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Stamp of the messages printed about the directory check, as opposed to kLineStamp, which opens
// the lines of the logger itself.
constexpr const char* kPlainStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
constexpr const char* kLineStamp =
    "time=\"[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
    "[+-][0-9]{4}\" ";

TEST(IsWriteableTest, ChecksTheOwnerWriteBitOfADirectory) {
  TempDir dir;
  WriteFile(dir / "file", "");
  std::filesystem::create_directory(dir / "read-only");
  ASSERT_EQ(::chmod((dir / "read-only").c_str(), 0555), 0);
  std::filesystem::create_directory(dir / "owner-only");
  // Mode 0200 has neither read nor search permission, yet counts as writeable: the owner's write
  // bit decides alone.
  ASSERT_EQ(::chmod((dir / "owner-only").c_str(), 0200), 0);
  const struct {
    std::string path;
    bool writeable;
    std::string message;
  } cases[] = {
      {dir / "missing", false, "Path doesn't exist"},
      {dir / "file", false, "Path isn't a directory"},
      {dir / "read-only", false, "Write permission bit is not set on this file for user"},
      {dir / "owner-only", true, ""},
      {dir.path() + "/", true, ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(IsWritable(c.path), c.writeable) << c.path;
    std::string err = ::testing::internal::GetCapturedStderr();
    if (c.message.empty()) {
      EXPECT_EQ(err, "") << c.path;
    } else {
      // The anchors at both ends demand exactly one message, with nothing printed before or after
      // it.
      EXPECT_THAT(err, ContainsRegex(std::string("^") + kPlainStamp + c.message + "\n$")) << c.path;
    }
  }
}

// SetupLogger configures the process's shared logger once, so each case runs
// in a forked child process (a death test that ends with exit status 0), which
// sees the parent's temporary directories.
class SetupLoggerDeathTest : public ::testing::Test {
 protected:
  // The "fast" style forks and goes straight on in the child. The "threadsafe" style would start
  // the test program anew, and its temporary directories would differ from those the parent reads
  // afterwards.
  SetupLoggerDeathTest() { GTEST_FLAG_SET(death_test_style, "fast"); }
  TempDir dir_;
};

TEST_F(SetupLoggerDeathTest, UnusableDsnIsRefusedWithTheStepAndTheError) {
  LoggerOptions options;
  // The last part of the path should be a numeric project id; "project" is not, which triggers the
  // refusal. The part before the @ is the key looked for below.
  options.sentry_dsn = "https://s3cr3tkey@errors.example.com/project";
  options.paths.log_dir = dir_.path();
  Status status = SetupLogger(options);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(),
            "Error-report client initialisation: invalid DSN: project id must be a number");
  // The error text may end up in logs, so it must not repeat the key from the DSN.
  EXPECT_THAT(status.message(), Not(HasSubstr("s3cr3t")));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tarvo-feeding-logger.log"));
}

TEST_F(SetupLoggerDeathTest, DebugLinesOnlyWithDebugMode) {
  for (bool debug_mode : {false, true}) {
    // A new directory for each pass, so that the second pass does not find lines of the first.
    TempDir logs;
    LoggerOptions options;
    options.debug_mode = debug_mode;
    options.paths.log_dir = logs.path() + "/";
    const auto expected_stderr = std::string(kLineStamp) + "level=debug msg=\"Debug detail\"\n";
    // The child leaves by _exit, which skips exit handlers and static destructors inherited from
    // the parent. Status 3 means that the setup failed, so a wrong exit code names the step.
    EXPECT_EXIT(
        {
          if (!SetupLogger(options).ok()) _exit(3);
          Log().Debug("Debug detail");
          Log().Info("Info line");
          _exit(0);
        },
        ::testing::ExitedWithCode(0),
        AllOf(ContainsRegex(std::string(kLineStamp) + "level=info msg=\"Info line\"\n$"),
              debug_mode ? ::testing::Matcher<const std::string&>(ContainsRegex(expected_stderr))
                         : ::testing::Matcher<const std::string&>(Not(HasSubstr("Debug detail")))));
    std::string file = ReadFile(logs / "tarvo-feeding-logger.log");
    EXPECT_THAT(file, ContainsRegex(std::string(kLineStamp) + "level=info msg=\"Info line\"\n$"));
    // The file follows debug mode just as standard error does: the detail is in both or in
    // neither.
    EXPECT_EQ(file.find("Debug detail") != std::string::npos, debug_mode);
  }
}

TEST_F(SetupLoggerDeathTest, ReadOnlyLogDirectoryFallsBackToTheWorkingDirectory) {
  std::filesystem::create_directories(dir_ / "var-log");
  ASSERT_EQ(::chmod((dir_ / "var-log").c_str(), 0555), 0);
  std::filesystem::create_directories(dir_ / "wd");
  LoggerOptions options;
  options.paths.log_dir = dir_ / "var-log/";
  const std::string wd = dir_ / "wd";
  // The directory is changed inside the child, so the parent and later tests keep their own
  // working directory. Status 2 stands for a failed chdir, 3 for a failed setup.
  EXPECT_EXIT(
      {
        if (::chdir(wd.c_str()) != 0) _exit(2);
        if (!SetupLogger(options).ok()) _exit(3);
        Log().Warn("Substrate list file missing");
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      ContainsRegex(std::string("^") + kPlainStamp +
                    "Write permission bit is not set on this file for user\n" + kLineStamp +
                    "level=warning msg=\"Substrate list file missing\"\n$"));
  // The child wrote to the real disk, so its file can be read here after it has ended.
  EXPECT_THAT(ReadFile(dir_ / "wd/log/tarvo-feeding-logger.log"),
              ContainsRegex(std::string(kLineStamp) +
                            "level=warning msg=\"Substrate list file missing\"\n$"));
  EXPECT_EQ(fl::testing::FileMode(dir_ / "wd/log"), 0744u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "var-log/tarvo-feeding-logger.log"));
}

TEST_F(SetupLoggerDeathTest, LinesStillReachStandardErrorWhenTheLogFolderCannotBeMade) {
  std::filesystem::create_directories(dir_ / "wd");
  // The dangling link takes the name "log" without being a directory, so mkdir fails with "file
  // exists".
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "wd/log");  // ./log cannot be made
  LoggerOptions options;
  options.paths.log_dir = dir_ / "missing/";
  const std::string wd = dir_ / "wd";
  // The setup must succeed although no file can be written. The pattern also fixes the order: the
  // directory warning, then the line itself, then the complaint about the file.
  EXPECT_EXIT(
      {
        if (::chdir(wd.c_str()) != 0) _exit(2);
        if (!SetupLogger(options).ok()) _exit(3);
        Log().Info("Still on standard error");
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      ContainsRegex(std::string("^") + kPlainStamp + "Path doesn't exist\n" + kLineStamp +
                    "level=info msg=\"Still on standard error\"\n"
                    "Failed to write to log, can't make directories for new logfile: mkdir ./log: "
                    "file exists\n$"));
}

}  // namespace
}  // namespace fl::log
