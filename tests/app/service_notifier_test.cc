/*
 * Checks the messages sent to a service manager and the watchdog time-out read from the
 * environment. Most sending tests bind a NotifyReceiver, open a notifier on its address and
 * compare the datagrams that arrive. Tests that go through the environment set their variables
 * with EnvScope, which must be in place before the function under test reads them.
 */
#include "app/service_notifier.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "testing/notify_receiver.h"
#include "testing/testing.h"

namespace fl::app {
namespace {

using std::chrono::milliseconds;
using testing::NotifyReceiver;

// Sets (or, for nullptr, unsets) an environment variable for one scope.
class EnvScope {
 public:
  EnvScope(const char *name, const char *value) : name_(name) {
    const char *old = std::getenv(name);
    // Copied into a string because the pointer from getenv may no longer be valid after the setenv
    // below.
    if (old != nullptr) old_ = old;
    value == nullptr ? ::unsetenv(name) : ::setenv(name, value, 1);
  }
  ~EnvScope() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the scope; the tests pass literals.
  const char *name_;
  std::optional<std::string> old_;
};

TEST(ServiceNotifier, EachMessageIsOneDatagramOnPathAndAbstractSockets) {
  testing::TempDir dir;
  for (NotifyReceiver::Kind kind : {NotifyReceiver::Kind::kPath, NotifyReceiver::Kind::kAbstract}) {
    NotifyReceiver receiver(kind, dir.path());
    SCOPED_TRACE(receiver.address());
    EnvScope env("NOTIFY_SOCKET", receiver.address().c_str());
    Result<std::unique_ptr<ServiceNotifier>> notifier = ServiceNotifier::FromEnvironment();
    ASSERT_TRUE(notifier.ok()) << notifier.error().message();
    ASSERT_TRUE((*notifier)->enabled());

    // All four are sent before the first is read. They queue in the receiver's socket, so the
    // reads below check both their order and that no two were merged.
    ASSERT_TRUE((*notifier)->Ready().ok());
    ASSERT_TRUE((*notifier)->SetStatus("PLC connected; 2 points waiting").ok());
    ASSERT_TRUE((*notifier)->Watchdog().ok());
    ASSERT_TRUE((*notifier)->Stopping().ok());
    EXPECT_EQ(receiver.Receive(milliseconds(1000)), "READY=1");
    EXPECT_EQ(receiver.Receive(milliseconds(1000)), "STATUS=PLC connected; 2 points waiting");
    EXPECT_EQ(receiver.Receive(milliseconds(1000)), "WATCHDOG=1");
    EXPECT_EQ(receiver.Receive(milliseconds(1000)), "STOPPING=1");
  }
}

TEST(ServiceNotifier, StatusCannotSmuggleOtherAssignments) {
  testing::TempDir dir;
  NotifyReceiver receiver(NotifyReceiver::Kind::kPath, dir.path());
  Result<std::unique_ptr<ServiceNotifier>> notifier = ServiceNotifier::Open(receiver.address());
  ASSERT_TRUE(notifier.ok());
  // In the notify protocol a newline starts a new assignment, so text from outside could otherwise
  // declare the service ready or change its main PID. Each newline becomes a space, which leaves a
  // single STATUS assignment.
  ASSERT_TRUE((*notifier)->SetStatus("feeder A\nREADY=1\nMAINPID=1").ok());
  EXPECT_EQ(receiver.Receive(milliseconds(1000)), "STATUS=feeder A READY=1 MAINPID=1");
}

TEST(ServiceNotifier, WithoutNotifySocketNothingIsSent) {
  // The cast gives both list elements the type const char *. Null unsets the variable, and an
  // empty value must count as unset too.
  for (const char *value : {static_cast<const char *>(nullptr), ""}) {
    EnvScope env("NOTIFY_SOCKET", value);
    Result<std::unique_ptr<ServiceNotifier>> notifier = ServiceNotifier::FromEnvironment();
    ASSERT_TRUE(notifier.ok());
    EXPECT_FALSE((*notifier)->enabled());
    // Sending through a disabled notifier succeeds, so callers need not ask enabled() first.
    EXPECT_TRUE((*notifier)->Ready().ok());
  }
}

TEST(ServiceNotifier, UnusableAddressesAreErrors) {
  // A Unix socket address has room for 108 bytes. A path also needs its terminating null: "/" plus
  // 107 letters makes 109 with it, one too many. An abstract name needs no terminator, and its "@"
  // takes the place of the leading null byte, so "@" plus 108 letters is 109 as well.
  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      {"run/notify", "neither a path nor an abstract name"},
      {"vsock:2:1234", "neither a path nor an abstract name"},
      {"/" + std::string(107, 'a'), "name too long"},
      {"@" + std::string(108, 'a'), "name too long"},
  };
  for (const auto &c : cases) {
    Result<std::unique_ptr<ServiceNotifier>> notifier = ServiceNotifier::Open(c.address);
    ASSERT_FALSE(notifier.ok()) << c.address;
    EXPECT_NE(notifier.error().message().find(c.error), std::string::npos)
        << notifier.error().message();
  }
  // The longest names that fit.
  EXPECT_TRUE(ServiceNotifier::Open("/" + std::string(106, 'a')).ok());
  EXPECT_TRUE(ServiceNotifier::Open("@" + std::string(107, 'a')).ok());
}

TEST(ServiceNotifier, SendWithNobodyListeningIsReported) {
  testing::TempDir dir;
  Result<std::unique_ptr<ServiceNotifier>> notifier = ServiceNotifier::Open(dir / "gone.sock");
  // Opening does not need a listener; its absence shows only when something is sent, and the error
  // then names the address.
  ASSERT_TRUE(notifier.ok());
  Status sent = (*notifier)->Ready();
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.message().find(dir / "gone.sock"), std::string::npos) << sent.message();
}

TEST(WatchdogTimeoutFromEnvironment, FollowsUsecAndPid) {
  std::string own_pid = std::to_string(::getpid());
  // Only has to differ from our own; no such process needs to exist.
  std::string other_pid = std::to_string(::getpid() + 1);
  // Success with no value means that no watchdog applies to this process, while a malformed value
  // is an error. The 20-digit number is well formed but too large for 64 bits, so it must be
  // rejected rather than wrapped.
  const struct {
    const char *usec;
    const char *pid;
    bool ok;
    std::optional<long long> micros;
  } cases[] = {
      {nullptr, nullptr, true, std::nullopt},
      {"", nullptr, true, std::nullopt},
      {"30000000", nullptr, true, 30000000},
      {"30000000", own_pid.c_str(), true, 30000000},
      {"30000000", other_pid.c_str(), true, std::nullopt},  // meant for another process
      {"0", nullptr, false, std::nullopt},
      {"-5", nullptr, false, std::nullopt},
      {"30s", nullptr, false, std::nullopt},
      {"99999999999999999999", nullptr, false, std::nullopt},
      {"30000000", "x", false, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + (c.pid ? c.pid : "(unset)"));
    // Both variables are set or unset for each case, so neither an earlier case nor the
    // environment the tests run in can affect the result.
    EnvScope usec("WATCHDOG_USEC", c.usec);
    EnvScope pid("WATCHDOG_PID", c.pid);
    auto timeout = WatchdogTimeoutFromEnvironment();
    ASSERT_EQ(timeout.ok(), c.ok);
    // A failed result holds no time-out, so the checks below must not touch it.
    if (!c.ok) continue;
    ASSERT_EQ(timeout->has_value(), c.micros.has_value());
    if (c.micros) {
      EXPECT_EQ((*timeout)->count(), *c.micros);
    }
  }
}

}  // namespace
}  // namespace fl::app
