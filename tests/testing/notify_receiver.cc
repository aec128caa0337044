#include "testing/notify_receiver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace fl::testing {

NotifyReceiver::NotifyReceiver(Kind kind, const std::string &dir) {
  static std::atomic<int> counter{0};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t size;
  if (kind == Kind::kPath) {
    address_ = dir + "/notify-" + std::to_string(counter++) + ".sock";
    std::strncpy(addr.sun_path, address_.c_str(), sizeof(addr.sun_path) - 1);
    size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + 1);
  } else {
    address_ =
        "@feeding-logger-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::memcpy(addr.sun_path + 1, address_.data() + 1, address_.size() - 1);
    size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  }
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), size) != 0) {
    throw std::runtime_error("cannot bind " + address_ + ": " + std::strerror(errno));
  }
}

NotifyReceiver::~NotifyReceiver() {
  if (fd_ >= 0) ::close(fd_);
  if (!address_.empty() && address_[0] == '/') ::unlink(address_.c_str());
}

std::optional<std::string> NotifyReceiver::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> NotifyReceiver::WaitFor(const std::string &message,
                                                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool prefix = !message.empty() && message.back() == '=';
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    std::optional<std::string> got = Receive(left);
    if (!got) return std::nullopt;
    if (prefix ? got->rfind(message, 0) == 0 : *got == message) return got;
  }
}

}  // namespace fl::testing
