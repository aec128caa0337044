// The whole service in an isolated mount namespace (test mode, no PLC): where
// its log lines go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "testing/testing.h"

namespace fl::log {
namespace {

using ::fl::testing::IsolatedService;
using ::fl::testing::ReadFile;
using ::fl::testing::WaitUntil;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

constexpr auto kFirstLineTimeout = std::chrono::seconds(30);
// Matches one whole log line with its newline. The zone offset is checked by shape alone, so the
// test does not depend on the time zone of the machine.
constexpr const char* kLine =
    "^time=\"[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
    "[+-][0-9]{4}\" "
    "level=[a-z]+ .*\n";

// Runs the service until its log file at `path` holds a line; returns that
// first line (empty if none came) and stops the service.
std::string FirstLoggedLine(IsolatedService& service, const std::string& path) {
  fl::testing::Subprocess& process = service.Start({{"TEST_MODE", "1"}});
  // Waits for a newline and not for the file itself, since the file can exist before its first
  // line is complete.
  bool logged =
      WaitUntil([&] { return ReadFile(path).find('\n') != std::string::npos; }, kFirstLineTimeout);
  process.Signal(SIGINT);
  // The process must have ended before the file is read again and before the callers compare its
  // standard error.
  EXPECT_TRUE(process.Wait(std::chrono::seconds(10)).has_value());
  if (!logged) return "";
  std::string text = ReadFile(path);
  // The + 1 keeps the newline, which kLine expects and which makes the later search in standard
  // error cover the whole line.
  return text.substr(0, text.find('\n') + 1);
}

TEST(LogServiceTest, LinesGoToStandardErrorAndTheSystemLogFile) {
  IsolatedService service;
  service.Prepare(
      "mkdir -p /var/log/tarvo-feeding-logger && chmod 0755 /var/log/tarvo-feeding-logger");
  std::string line = FirstLoggedLine(
      service, service.Upper("/var/log/tarvo-feeding-logger/tarvo-feeding-logger.log"));
  ASSERT_FALSE(line.empty()) << service.process().Stderr();
  EXPECT_THAT(line, ContainsRegex(kLine));
  // The same bytes must appear in both places, time stamp included, so the line is formatted alike
  // for both.
  EXPECT_THAT(service.process().Stderr(), HasSubstr(line));
  // The fallback folder must not appear when the system directory is usable.
  EXPECT_FALSE(std::filesystem::exists(service.workdir() + "/log"));
}

TEST(LogServiceTest, ReadOnlyLogDirectoryFallsBackToTheWorkingDirectory) {
  IsolatedService service;
  service.Prepare(
      "mkdir -p /var/log/tarvo-feeding-logger && chmod 0555 /var/log/tarvo-feeding-logger");
  std::string line = FirstLoggedLine(service, service.workdir() + "/log/tarvo-feeding-logger.log");
  ASSERT_FALSE(line.empty()) << service.process().Stderr();
  EXPECT_THAT(line, ContainsRegex(kLine));
  std::string err = service.process().Stderr();
  // This warning has a plain date stamp and not the time= form.
  EXPECT_THAT(err, ContainsRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} "
                                 "Write permission bit is not set on this file for user\n"));
  EXPECT_THAT(err, HasSubstr(line));
  EXPECT_FALSE(std::filesystem::exists(
      service.Upper("/var/log/tarvo-feeding-logger/tarvo-feeding-logger.log")));
}

}  // namespace
}  // namespace fl::log
