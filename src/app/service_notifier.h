// The service manager's notification channel, as systemd defines it for
// Type=notify services: each message is one datagram of newline-separated
// VARIABLE=value assignments ("READY=1", "STATUS=...", "WATCHDOG=1",
// "STOPPING=1") sent to the AF_UNIX datagram socket named by $NOTIFY_SOCKET,
// either a file system path ("/run/systemd/notify") or an abstract socket name
// written with a leading '@'. We speak the protocol ourselves rather than
// linking libsystemd.
//
// A notifier made without an address (no $NOTIFY_SOCKET: the service was not
// started by systemd) is disabled: every message is dropped and reported as
// success. The methods are const and may be called from any thread at once.
#ifndef FEEDING_LOGGER_APP_SERVICE_NOTIFIER_H_
#define FEEDING_LOGGER_APP_SERVICE_NOTIFIER_H_

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace fl::app {

class ServiceNotifier {
 public:
  // For $NOTIFY_SOCKET; disabled when it is unset or empty.
  static Result<std::unique_ptr<ServiceNotifier>> FromEnvironment();
  // For `address` ("/path" or "@abstract-name"); disabled when it is empty.
  // Errors: any other form, a name too long for a socket address, or no
  // socket could be made.
  static Result<std::unique_ptr<ServiceNotifier>> Open(std::string_view address);

  // Closes the socket.
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier &) = delete;
  ServiceNotifier &operator=(const ServiceNotifier &) = delete;

  bool enabled() const { return fd_ >= 0; }

  // Start-up is complete.
  Status Ready() const { return Send("READY=1"); }
  // The graceful shutdown has begun.
  Status Stopping() const { return Send("STOPPING=1"); }
  // The service is alive (only while the unit has a watchdog).
  Status Watchdog() const { return Send("WATCHDOG=1"); }
  // The one-line status that `systemctl status` shows; line breaks in `line`
  // become spaces, so it cannot carry other assignments.
  Status SetStatus(std::string_view line) const;

  // Sends `assignments` as one datagram without waiting for room in the
  // socket's buffer.
  Status Send(std::string_view assignments) const;

 private:
  ServiceNotifier() = default;

  int fd_ = -1;  // -1: disabled
  sockaddr_un address_{};
  socklen_t address_size_ = 0;
  std::string name_;  // as given, for error texts
};

// The watchdog timeout that systemd hands the service ($WATCHDOG_USEC, when
// $WATCHDOG_PID is unset or names this process); nullopt when the unit has no
// watchdog. Errors: a value that is not a positive whole number of
// microseconds.
Result<std::optional<std::chrono::microseconds>> WatchdogTimeoutFromEnvironment();

}  // namespace fl::app

#endif  // FEEDING_LOGGER_APP_SERVICE_NOTIFIER_H_
