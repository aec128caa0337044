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
#include <memory>
#include <vector>

#include "common/mutex.h"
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
  return ErrorWithCode(kBadConnectionClosed, StrCat("connection closed: ", what));
}

Status SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0) {
    return Error(StrCat("fcntl: ", std::strerror(errno)));
  }
  return OkStatus();
}

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

Error ResolveError(const std::string& host, int rc) {
  return ErrorWithCode(kBadConnectionRejected, StrCat("resolving ", host, ": ", gai_strerror(rc)));
}

// One name lookup of getaddrinfo_a: the request block and everything it
// points to. glibc's resolver thread writes into it until the lookup ends.
struct Lookup {
  Lookup(std::string h, std::string s) : host(std::move(h)), service(std::move(s)) {
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    request.ar_name = host.c_str();
    request.ar_service = service.c_str();
    request.ar_request = &hints;
  }
  ~Lookup() {
    if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
  }
  Lookup(const Lookup&) = delete;  // `request` points into it
  Lookup& operator=(const Lookup&) = delete;
  const std::string host;
  const std::string service;
  addrinfo hints{};
  gaicb request{};
};

// The lookups given up on that could not be cancelled: each is kept here
// until it has ended, and freed by a later lookup that finds it ended. Never
// destroyed, since the process may end with one still running.
class UnfinishedLookups {
 public:
  static UnfinishedLookups& Get() {
    static UnfinishedLookups* const lookups = new UnfinishedLookups;
    return *lookups;
  }
  void Keep(std::unique_ptr<Lookup> lookup) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    lookups_.push_back(std::move(lookup));
  }
  // Frees those that have ended.
  void Reap() LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    std::erase_if(lookups_, [](const std::unique_ptr<Lookup>& l) {
      return gai_error(&l->request) != EAI_INPROGRESS;
    });
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<Lookup>> lookups_ GUARDED_BY(mu_);
};

// The addresses of `host` for a TCP connection to `port`. A numeric address
// takes no lookup; a name is looked up by the system's resolver, in the
// background, and given up on (BadTimeout) when `deadline` passes first.
Result<AddressList> Resolve(const std::string& host, uint16_t port, Deadline deadline) {
  const std::string service = std::to_string(port);
  addrinfo numeric{};
  numeric.ai_family = AF_UNSPEC;
  numeric.ai_socktype = SOCK_STREAM;
  numeric.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), service.c_str(), &numeric, &list);
  if (rc == 0) return AddressList(list, &freeaddrinfo);
  if (rc != EAI_NONAME) return ResolveError(host, rc);

  UnfinishedLookups::Get().Reap();
  auto lookup = std::make_unique<Lookup>(host, service);
  gaicb* requests[] = {&lookup->request};
  rc = getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr);
  if (rc != 0) return ResolveError(host, rc);
  while ((rc = gai_error(&lookup->request)) == EAI_INPROGRESS) {
    int wait_ms = PollTimeout(deadline);
    if (wait_ms == 0) break;
    timespec wait{wait_ms / 1000, (wait_ms % 1000) * 1000000L};
    const gaicb* waited[] = {&lookup->request};
    // Returns at the end of the lookup, at the timeout or at a signal; the
    // loop asks the lookup itself which it was.
    (void)gai_suspend(waited, 1, wait_ms < 0 ? nullptr : &wait);
  }
  if (rc == EAI_INPROGRESS) {
    if (gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
      UnfinishedLookups::Get().Keep(std::move(lookup));
    }
    return ErrorWithCode(kBadTimeout, StrCat("resolving ", host, ": timed out"));
  }
  if (rc != 0) return ResolveError(host, rc);
  AddressList addresses(lookup->request.ar_result, &freeaddrinfo);
  lookup->request.ar_result = nullptr;
  return addresses;
}

}  // namespace

Result<std::unique_ptr<TcpStream>> TcpStream::Connect(const std::string& host, uint16_t port,
                                                      Deadline deadline) {
  FL_ASSIGN_OR_RETURN(AddressList addresses, Resolve(host, port, deadline));
  addrinfo* list = addresses.get();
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
    return std::unique_ptr<TcpStream>(new TcpStream(fd));
  }
  return ErrorWithCode(last_code, StrCat("connecting to ", host, ":", port, ": ", last_error));
}

TcpStream::~TcpStream() { close(fd_); }

Status TcpStream::Wait(short events, Deadline deadline) {
  for (;;) {
    if (shut_down_) return Closed("shut down");
    pollfd p{fd_, events, 0};
    int n = poll(&p, 1, PollTimeout(deadline));
    if (n > 0) return OkStatus();  // ready, or an error the next call reports
    if (n == 0) return ErrorWithCode(kBadTimeout, "timed out waiting for the server");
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
