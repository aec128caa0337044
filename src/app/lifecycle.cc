#include "app/lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "common/sys_error.h"

namespace fl::app {
namespace {

// The write end of the one StopRequests pipe, for the signal handler.
int signal_pipe = -1;

// The byte a cause travels as through the pipe.
char CauseByte(StopCause cause) { return static_cast<char>('0' + static_cast<int>(cause)); }

void OnSignal(int signal) {
  int saved = errno;
  char byte = CauseByte(signal == SIGTERM ? StopCause::kTerminate : StopCause::kInterrupt);
  // A full pipe drops the request: an earlier one is waiting already.
  (void)!::write(signal_pipe, &byte, 1);
  errno = saved;
}

}  // namespace

std::string ShutdownLine(SystemTime now, const std::string& message) {
  return "feeding-logger" + LocalSlashDateTime(now) + " " + message + "\n";
}

Result<std::unique_ptr<StopRequests>> StopRequests::Open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return ErrnoError("pipe2", "stop requests", errno);
  return std::unique_ptr<StopRequests>(new StopRequests(fds));
}

StopRequests::StopRequests(const int pipe[2]) : pipe_{pipe[0], pipe[1]} { signal_pipe = pipe_[1]; }

StopRequests::~StopRequests() {
  // What is left of the stop (the error reports sent, the process ended)
  // is not cut short by a second Ctrl-C: once subscribed, the signals stay
  // taken.
  if (subscribed_) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  signal_pipe = -1;
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void StopRequests::SubscribeSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  subscribed_ = true;
}

void StopRequests::Post(StopCause cause, std::string message) {
  if (cause == StopCause::kFatal) {
    MutexLock lock(&mu_);
    if (fatal_message_.empty()) fatal_message_ = std::move(message);
  }
  char byte = CauseByte(cause);
  (void)!::write(pipe_[1], &byte, 1);
}

void StopRequests::Watch(int fd, std::function<bool()> on_ready) {
  Unwatch(fd);
  watched_.push_back({fd, std::move(on_ready)});
}

void StopRequests::Unwatch(int fd) {
  std::erase_if(watched_, [fd](const Watched& w) { return w.fd == fd; });
}

std::optional<StopRequest> StopRequests::WaitFor(std::chrono::milliseconds timeout) {
  if (first_.has_value()) return first_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    char byte;
    if (::read(pipe_[0], &byte, 1) == 1) {
      StopRequest request{static_cast<StopCause>(byte - '0'), {}};
      if (request.cause == StopCause::kFatal) {
        MutexLock lock(&mu_);
        request.message = fatal_message_;
      }
      first_ = std::move(request);
      return first_;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::vector<pollfd> fds = {{pipe_[0], POLLIN, 0}};
    for (const Watched& w : watched_) fds.push_back({w.fd, POLLIN, 0});
    (void)::poll(fds.data(), fds.size(),
                 static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000)));
    std::vector<int> ended;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents != 0 && !watched_[i - 1].on_ready()) ended.push_back(fds[i].fd);
    }
    for (int fd : ended) Unwatch(fd);
  }
}

StopRequest StopRequests::Wait() {
  while (true) {
    if (std::optional<StopRequest> request = WaitFor(std::chrono::hours(1))) return *request;
  }
}

std::string SignalName(StopCause cause) {
  switch (cause) {
    case StopCause::kInterrupt:
      return "interrupt";
    case StopCause::kTerminate:
      return "terminated";
    default:
      return "";
  }
}

}  // namespace fl::app
