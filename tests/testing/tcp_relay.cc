/*
 * Joins each accepted client to an upstream connection and copies bytes between them on one
 * thread. The constructor opens the listening socket and the wake pipe, then starts Run, which
 * polls them with every linked pair. The destructor wakes Run through the pipe and joins it before
 * it closes those descriptors.
 */
#include "testing/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace fl::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Copies what `from` has to `to`; false when `from` closed or either failed.
bool Pass(int from, int to) {
  char buffer[16384];
  ssize_t n = read(from, buffer, sizeof buffer);
  if (n <= 0) return false;
  // A write may take only part of the buffer: with n = 10 and a first write of 4, the next sends 6
  // bytes from offset 4.
  for (ssize_t sent = 0; sent < n;) {
    ssize_t w = write(to, buffer + sent, static_cast<size_t>(n - sent));
    if (w <= 0) return false;
    sent += w;
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(std::function<int(int connection)> route) : route_(std::move(route)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose; getsockname then puts the chosen port into the same struct.
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    return;  // port() stays 0: every connection to it is refused
  }
  port_ = ntohs(address.sin_port);
  // Started last, since Run uses the listening socket and the pipe without checking them.
  thread_ = std::thread([this] { Run(); });
}

TcpRelay::~TcpRelay() {
  if (thread_.joinable()) {
    (void)write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void TcpRelay::Run() {
  std::vector<std::pair<int, int>> links;  // client, upstream
  for (int accepted = 0;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& [client, upstream] : links) {
      fds.push_back({client, POLLIN, 0});
      fds.push_back({upstream, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    std::vector<std::pair<int, int>> open;
    // Link i sits at fds[2 + 2i] and fds[3 + 2i], so link 1 has entries 4 and 5. Survivors go to a
    // second list to keep these indexes valid during the loop.
    for (size_t i = 0; i < links.size(); ++i) {
      auto [client, upstream] = links[i];
      bool alive = true;
      // Any event counts, hang-up and error included: the read in Pass tells an end from data.
      if (fds[2 + 2 * i].revents != 0) alive = Pass(client, upstream);
      if (alive && fds[3 + 2 * i].revents != 0) alive = Pass(upstream, client);
      if (alive) {
        open.push_back(links[i]);
      } else {
        close(client);
        close(upstream);
      }
    }
    links = std::move(open);
    if (fds[1].revents != 0) {
      int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The number is used up even when the upstream connection then fails.
      sockaddr_in target = Loopback(route_(accepted++));
      if (upstream < 0 ||
          connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        close(client);
        if (upstream >= 0) close(upstream);
        continue;
      }
      links.emplace_back(client, upstream);
    }
  }
  for (const auto& [client, upstream] : links) {
    close(client);
    close(upstream);
  }
}

}  // namespace fl::testing
