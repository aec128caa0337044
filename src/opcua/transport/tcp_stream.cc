#include "opcua/transport/tcp_stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/strings.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {

namespace {

// Milliseconds to pass to poll() for `deadline`, at least 0; -1 for none.
int PollTimeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  const Deadline now = std::chrono::steady_clock::now();
  if (deadline <= now) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  if (left.count() <= 0) return 0;
  // Ceil to whole milliseconds and stay well inside int.
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
}

Error Closed(std::string_view what) {
  return Error::WithCode(kBadConnectionClosed, StrCat("connection closed: ", what));
}

Status SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0) {
    return Error(StrCat("fcntl: ", std::strerror(errno)));
  }
  return OkStatus();
}

}  // namespace

Result<std::unique_ptr<TcpStream>> TcpStream::Connect(const std::string& host, uint16_t port,
                                                      Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    return Error::WithCode(kBadConnectionRejected,
                           StrCat("resolving ", host, ": ", gai_strerror(rc)));
  }
  std::string last_error = "no address";
  uint32_t last_code = kBadConnectionRejected;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    // Connect without blocking so that the deadline holds.
    Status s = SetNonBlocking(fd, true);
    if (s.ok() && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        s = Error(std::strerror(errno));
      } else {
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, PollTimeout(deadline));
        int err = 0;
        socklen_t len = sizeof(err);
        if (n == 0) {
          s = Error("timed out");
          last_code = kBadTimeout;
        } else if (n < 0) {
          s = Error(std::strerror(errno));
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
          s = Error(std::strerror(err != 0 ? err : errno));
        }
      }
    }
    if (s.ok()) s = SetNonBlocking(fd, false);
    if (!s.ok()) {
      last_error = s.message();
      close(fd);
      if (last_code == kBadTimeout) break;  // the deadline has passed for every address
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    freeaddrinfo(list);
    return std::unique_ptr<TcpStream>(new TcpStream(fd));
  }
  freeaddrinfo(list);
  return Error::WithCode(last_code, StrCat("connecting to ", host, ":", port, ": ", last_error));
}

TcpStream::~TcpStream() { close(fd_); }

Status TcpStream::Wait(short events, Deadline deadline) {
  for (;;) {
    if (shut_down_) return Closed("shut down");
    pollfd p{fd_, events, 0};
    int n = poll(&p, 1, PollTimeout(deadline));
    if (n > 0) return OkStatus();  // ready, or an error the next call reports
    if (n == 0) return Error::WithCode(kBadTimeout, "timed out waiting for the server");
    if (errno != EINTR) return Closed(std::strerror(errno));
  }
}

// Both try the socket first and wait only when it is not ready: a read after
// poll() said bytes are there, or a small write, costs one system call.
Status TcpStream::Write(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    if (shut_down_) return Closed("shut down");
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      FL_RETURN_IF_ERROR(Wait(POLLOUT, deadline));
    } else if (errno != EINTR) {
      return Closed(std::strerror(errno));
    }
  }
  return OkStatus();
}

Result<size_t> TcpStream::Read(char* buf, size_t max, Deadline deadline) {
  for (;;) {
    if (shut_down_) return Closed("shut down");
    ssize_t n = recv(fd_, buf, max, MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Closed(shut_down_ ? "shut down" : "by the server");
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      FL_RETURN_IF_ERROR(Wait(POLLIN, deadline));
    } else if (errno != EINTR) {
      return Closed(std::strerror(errno));
    }
  }
}

void TcpStream::Shutdown() {
  shut_down_ = true;
  // Wakes a thread blocked in poll() on this socket.
  shutdown(fd_, SHUT_RDWR);
}

}  // namespace fl::opcua
