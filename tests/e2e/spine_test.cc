// The service as a user starts it: settings and node map files, test mode from
// the environment, the settings watch, and the interrupt and other signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>

#include "testing/testing.h"

namespace fl {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::IsolatedService;
using testing::ReadFile;
using testing::WaitUntil;

// Runs a shell command inside the service's mount namespace.
int InNamespace(pid_t pid, const std::string& command) {
  // The command is put between single quotes, so it must not contain any itself; double quotes are
  // fine. The process must still be running, because its pid selects the namespace. The result is
  // the raw status of std::system, of which the callers rely only on 0 for success.
  std::string cmd = "nsenter -t " + std::to_string(pid) + " -m sh -c '" + command + "'";
  return std::system(cmd.c_str());
}

// Called before a test changes the settings file or sends a signal, so that the service is past
// its start-up by then. The ASSERT ends only this helper: the test is marked as failed, but its
// body goes on.
void WaitForWatcher(IsolatedService& svc) {
  ASSERT_TRUE(WaitUntil(
      [&] { return Contains(svc.process().Stderr(), "Starting log feeding watcher..."); }, 10s))
      << svc.process().Stderr();
}

TEST(Spine, FirstStartWritesBothFilesThenInterruptShutsDown) {
  IsolatedService svc;
  auto& p = svc.Start({{"TEST_MODE", "1"}});
  WaitForWatcher(svc);

  std::string settings = ReadFile(svc.Upper("/etc/tarvo-gateway/logger-config.yaml"));
  // Pins the number of lines in the default settings, so a setting added or removed there has to
  // be counted here as well.
  EXPECT_EQ(std::count(settings.begin(), settings.end(), '\n'), 15);
  EXPECT_TRUE(Contains(settings, "opcua_port: \"4840\"\n")) << settings;
  // The run itself is in test mode through the environment, yet the file gets false: the default
  // file does not take over values from the environment.
  EXPECT_TRUE(Contains(settings, "test_mode: false\n"));
  EXPECT_EQ(ReadFile(svc.Upper("/etc/tarvo-gateway/feeding-logger-nodes.yaml")),
            "LogFeedingNode:\n"
            "  RequestStatus: ns=3;s=\"LogFeedingData\".\"requestStatus\"\n"
            "  SourceName: \"\"\n"
            "  MaterialId: ns=3;s=\"LogFeedingData\".\"materialId\"\n"
            "  Amount: ns=3;s=\"LogFeedingData\".\"amount\"\n"
            "  DestinationName: ns=3;s=\"LogFeedingData\".\"destinationName\"\n"
            "  FeederName: ns=3;s=\"LogFeedingData\".\"feederName\"\n"
            "  LiquidVolume: \"\"\n");
  std::string err = p.Stderr();
  EXPECT_TRUE(Contains(err, "level=info msg=\"Configuration file not found. Create a new one.\""))
      << err;
  EXPECT_TRUE(Contains(
      err, "msg=\"New configuration file created: /etc/tarvo-gateway/logger-config.yaml\""));
  EXPECT_TRUE(Contains(err, "msg=\"Test-Mode enabled!\""));
  // The message about the node map goes to standard output, while the one about the settings file
  // above is a log line on standard error.
  EXPECT_TRUE(Contains(
      p.Stdout(),
      "Configuration file not found. Creating the default configuration.\n"
      "default configuration was created in /etc/tarvo-gateway/feeding-logger-nodes.yaml.\n"));

  p.Signal(SIGINT);
  p.Signal(SIGINT);  // a second interrupt during shutdown is not acted on
  auto exit = p.Wait(10s);
  ASSERT_TRUE(exit.has_value());
  // Tells a regular exit from death by a signal, which is how the process would end if an
  // interrupt met the default handling.
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0);
  // The date follows the program's name without a space, and "Recieved" is spelled as the service
  // prints it. A correction in only one of the two places breaks the match.
  std::regex line(
      R"(feeding-logger\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Recieved terminate, graceful shutdown interrupt\n)");
  std::string out = p.Stdout();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, line)) << out;
  // The first and the last occurrence are at the same position only if there is just one; the
  // search above has already shown that there is at least one.
  EXPECT_EQ(out.find("Recieved terminate"), out.rfind("Recieved terminate"));  // exactly one line
}

TEST(Spine, EnvironmentBeatsFileAndBadBooleanEndsWithStatusOne) {
  {
    IsolatedService svc;
    svc.Prepare(
        "mkdir -p /etc/tarvo-gateway && printf 'test_mode: false\\n' > "
        "/etc/tarvo-gateway/logger-config.yaml");
    // The file says false and the environment says 1. The Test-Mode line in the log shows which of
    // the two won.
    auto& p = svc.Start({{"TEST_MODE", "1"}});
    WaitForWatcher(svc);
    EXPECT_TRUE(Contains(p.Stderr(),
                         "msg=\"Use configuration file: /etc/tarvo-gateway/logger-config.yaml\""));
    EXPECT_TRUE(Contains(p.Stderr(), "msg=\"Test-Mode enabled!\""));
  }
  {
    IsolatedService svc;
    // "yes" is not accepted as a boolean. The run ends while its settings are decoded, so there is
    // no watcher to wait for.
    auto& p = svc.Start({{"TEST_MODE", "yes"}});
    auto exit = p.Wait(10s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 1);
    EXPECT_TRUE(Contains(p.Stderr(), "level=fatal msg=\"Unable to decode into struct, "))
        << p.Stderr();
    EXPECT_FALSE(Contains(p.Stdout(), "Recieved terminate"));
  }
}

TEST(Spine, ChangedSettingsFileEndsWithStatusZeroAndRemovalDoesNot) {
  {
    IsolatedService svc;
    auto& p = svc.Start({{"TEST_MODE", "1"}});
    WaitForWatcher(svc);
    // Appends to the file in place, with the watcher already running. The test then sends no
    // signal, so the exit with status 0 comes from the change alone.
    ASSERT_EQ(InNamespace(p.pid(), "echo \"locale: de\" >> /etc/tarvo-gateway/logger-config.yaml"),
              0);
    auto exit = p.Wait(10s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
    // The message itself ends in a line break, which the log's quoting shows as a backslash and an
    // n.
    EXPECT_TRUE(Contains(p.Stderr(),
                         "level=info msg=\"Configuration file was changed: "
                         "/etc/tarvo-gateway/logger-config.yaml\\n\""))
        << p.Stderr();
    EXPECT_FALSE(Contains(p.Stdout(), "Recieved terminate"));
  }
  {
    IsolatedService svc;
    auto& p = svc.Start({{"TEST_MODE", "1"}});
    WaitForWatcher(svc);
    // The pause keeps the removal apart from the new file, so that they do not pass for one quick
    // replacement. Neither the removal nor the file created afterwards at the same path may end
    // the run.
    ASSERT_EQ(InNamespace(p.pid(),
                          "rm /etc/tarvo-gateway/logger-config.yaml && sleep 0.2 && "
                          "echo \"locale: de\" > /etc/tarvo-gateway/logger-config.yaml"),
              0);
    EXPECT_FALSE(p.Wait(1s).has_value());  // still running
  }
}

TEST(Spine, PlcModeWithBrokenNodeMapStopsNamingTheFile) {
  IsolatedService svc;
  // The shell's ": >" creates an empty file. The file exists, so no default is written in its
  // place, and decoding it meets the end at once: hence the EOF in both messages.
  svc.Prepare("mkdir -p /etc/tarvo-gateway && : > /etc/tarvo-gateway/feeding-logger-nodes.yaml");
  auto& p = svc.Start({{"TEST_MODE", "0"}});
  auto exit = p.Wait(10s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1);
  EXPECT_TRUE(Contains(p.Stdout(), "error loading configuration: error decoding yaml file: EOF\n"));
  // The log line repeats the decoding error together with the path, which the line on standard
  // output lacks.
  EXPECT_TRUE(
      Contains(p.Stderr(),
               "level=fatal msg=\"PLC node map /etc/tarvo-gateway/feeding-logger-nodes.yaml "
               "could not be loaded (error decoding yaml file: EOF)"))
      << p.Stderr();
}

// SIGTERM, which kill and many supervisors send, stops like SIGINT.
TEST(Spine, TerminateSignalShutsDownLikeTheInterrupt) {
  IsolatedService svc;
  auto& p = svc.Start({{"TEST_MODE", "1"}});
  WaitForWatcher(svc);
  p.Signal(SIGTERM);
  auto exit = p.Wait(10s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0);
  // The last word is the signal's name: "terminated" for SIGTERM, where SIGINT gives "interrupt".
  EXPECT_TRUE(Contains(p.Stdout(), " Recieved terminate, graceful shutdown terminated\n"))
      << p.Stdout();
}

}  // namespace
}  // namespace fl
