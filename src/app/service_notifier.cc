/*
 * Sends messages to the service manager over a Unix datagram socket and reads the watchdog
 * settings from the environment. Open checks the address and builds the socket address once, and
 * each later Send reuses it with the same descriptor. The descriptor doubles as the on/off switch:
 * while it is negative, Send returns success without touching the network.
 */
#include "app/service_notifier.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/strings.h"
#include "common/sys_error.h"

namespace fl::app {
namespace {

// A positive decimal number, or nullopt.
std::optional<int64_t> PositiveNumber(std::string_view text) {
  std::optional<int64_t> value = ParseInteger<int64_t>(text);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

}  // namespace

Result<std::unique_ptr<ServiceNotifier>> ServiceNotifier::FromEnvironment() {
  const char *address = std::getenv("NOTIFY_SOCKET");
  return Open(address == nullptr ? "" : address);
}

Result<std::unique_ptr<ServiceNotifier>> ServiceNotifier::Open(std::string_view address) {
  std::unique_ptr<ServiceNotifier> notifier(new ServiceNotifier());
  if (address.empty()) return notifier;
  if (address[0] != '/' && address[0] != '@') {
    return Error(
        StrCat("notify socket ", address, ": neither a path nor an abstract name (leading '@')"));
  }
  // A path needs its terminating zero inside sun_path; an abstract name takes
  // the leading zero byte in place of '@' and is exactly as long as given.
  size_t room = sizeof(notifier->address_.sun_path) - (address[0] == '/' ? 1 : 0);
  // On Linux sun_path holds 108 bytes, so a path may have up to 107 and an abstract name, its '@'
  // included, up to 108.
  if (address.size() > room) return Error(StrCat("notify socket ", address, ": name too long"));
  notifier->address_.sun_family = AF_UNIX;
  std::memcpy(notifier->address_.sun_path, address.data(), address.size());
  if (address[0] == '@') notifier->address_.sun_path[0] = '\0';
  // The kernel takes each byte within this length as part of an abstract name, so passing the full
  // structure size would name another socket. "/run/systemd/notify" has 19 characters and counts
  // 20 with its zero, which the zero-initialised address_ supplies; "@abc" counts 4.
  notifier->address_size_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                                   address.size() + (address[0] == '/' ? 1 : 0));
  notifier->name_ = std::string(address);
  notifier->fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (notifier->fd_ < 0) return ErrnoError("socket for", address, errno);
  return notifier;
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

Status ServiceNotifier::SetStatus(std::string_view line) const {
  std::string text = StrCat("STATUS=", line);
  std::replace(text.begin(), text.end(), '\n', ' ');
  return Send(text);
}

Status ServiceNotifier::Send(std::string_view assignments) const {
  if (!enabled()) return OkStatus();
  // MSG_DONTWAIT turns a full receive queue into an error instead of a stall, and MSG_NOSIGNAL
  // keeps a broken connection from raising SIGPIPE.
  ssize_t sent = ::sendto(fd_, assignments.data(), assignments.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr *>(&address_), address_size_);
  if (sent < 0) return ErrnoError("send to notify socket", name_, errno);
  return OkStatus();
}

Result<std::optional<std::chrono::microseconds>> WatchdogTimeoutFromEnvironment() {
  const char *usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr || *usec == '\0') return std::optional<std::chrono::microseconds>();
  const char *pid = std::getenv("WATCHDOG_PID");
  if (pid != nullptr && *pid != '\0') {
    std::optional<int64_t> owner = PositiveNumber(pid);
    if (!owner) return Error(StrCat("WATCHDOG_PID ", pid, ": not a process id"));
    // Child processes inherit the environment, so a pid other than our own means the watchdog is
    // meant for another process. That is no error, and WATCHDOG_USEC is then not even parsed.
    if (*owner != static_cast<int64_t>(::getpid())) {
      return std::optional<std::chrono::microseconds>();
    }
  }
  std::optional<int64_t> timeout = PositiveNumber(usec);
  if (!timeout) return Error(StrCat("WATCHDOG_USEC ", usec, ": not a positive number"));
  return std::optional<std::chrono::microseconds>(std::chrono::microseconds(*timeout));
}

}  // namespace fl::app
