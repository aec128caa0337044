#include "app/status_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "common/sys_error.h"
#include "log/logger.h"
#include "point/json_writer.h"

namespace fl::app {
namespace {

nlohmann::json TimeOrNull(const std::optional<SystemTime>& t) {
  return t ? nlohmann::json(UtcRfc3339Seconds(*t)) : nlohmann::json(nullptr);
}

Status WriteAll(int fd, const std::string& text, const std::string& path) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("write", path, errno);
    done += static_cast<size_t>(n);
  }
  return OkStatus();
}

}  // namespace

std::string StatusFileText(const StatusSnapshot& snapshot, int pid, SystemTime now) {
  nlohmann::json figures = nlohmann::json::object();
  figures["pid"] = pid;
  figures["updated_at"] = UtcRfc3339Seconds(now);
  figures["status"] = snapshot.line;
  if (snapshot.backlog) {
    const delivery::BacklogFigures& b = *snapshot.backlog;
    figures["points_waiting"] = b.points_waiting;
    figures["oldest_point"] = b.oldest_point ? nlohmann::json(*b.oldest_point) : nullptr;
    figures["next_try"] = TimeOrNull(b.next_try);
    figures["points_refused"] = b.points_refused;
    figures["points_set_aside"] = b.points_set_aside;
    figures["oldest_set_aside"] =
        b.oldest_set_aside ? nlohmann::json(*b.oldest_set_aside) : nullptr;
    figures["set_aside_why"] = b.set_aside_why;
    figures["set_aside_retry"] = TimeOrNull(b.set_aside_retry);
  }
  if (snapshot.resend) {
    const ResendAnswer& r = *snapshot.resend;
    figures["resend"] = {{"request", r.request},
                         {"put_back", r.put_back},
                         {"left_aside", r.left_aside},
                         {"error", r.error}};
  }
  std::string text;
  // Only texts and whole numbers: the writer cannot fail on them.
  (void)point::AppendJsonValue(text, figures);
  return text + "\n";
}

StatusFile::StatusFile(const std::string& buffer_dir)
    : path_(StrCat(buffer_dir, "/", store::kServiceFiguresFile)) {}

void StatusFile::Write(const StatusSnapshot& snapshot) {
  const std::string text =
      StatusFileText(snapshot, static_cast<int>(::getpid()), std::chrono::system_clock::now());
  const std::string temporary = path_ + ".tmp";
  Status written = [&]() -> Status {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return ErrnoError("open", temporary, errno);
    Status status = WriteAll(fd, text, temporary);
    ::close(fd);
    if (status.ok() && ::rename(temporary.c_str(), path_.c_str()) != 0) {
      status = ErrnoError("rename", temporary, errno);
    }
    if (!status.ok()) ::unlink(temporary.c_str());
    return status;
  }();
  if (written.ok()) {
    failure_logged_ = false;
  } else if (!failure_logged_) {
    failure_logged_ = true;
    log::Log().Info(StrCat("Service figures not written for the check: ", written.message()));
  }
}

void StatusFile::Remove() { ::unlink(path_.c_str()); }

namespace {

// The write end of the one ResendRequests' signal pipe, for the handler (a
// lock-free atomic: safe in a signal handler); -1 while there is none.
std::atomic<int> resend_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void OnResendSignal(int, siginfo_t* info, void*) {
  const int saved = errno;
  const int64_t request =
      info != nullptr && info->si_code == SI_QUEUE ? info->si_value.sival_int : 0;
  // A full pipe drops the request: requests waiting already do its work.
  const int fd = resend_pipe.load();
  if (fd >= 0) (void)!::write(fd, &request, sizeof request);
  errno = saved;
}

void IgnoreResendSignal() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  ::sigaction(store::kPutBackSignal, &sa, nullptr);
}

}  // namespace

Result<std::unique_ptr<ResendRequests>> ResendRequests::Start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return ErrnoError("pipe2", "resend requests", errno);
  }
  return std::unique_ptr<ResendRequests>(new ResendRequests(fds));
}

ResendRequests::ResendRequests(const int pipe[2]) : pipe_{pipe[0], pipe[1]} {
  resend_pipe.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_sigaction = OnResendSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  ::sigaction(store::kPutBackSignal, &sa, nullptr);
}

ResendRequests::~ResendRequests() { Stop(); }

std::vector<int64_t> ResendRequests::Take() {
  std::vector<int64_t> requests;
  int64_t request;
  while (!stopped_ && ::read(pipe_[0], &request, sizeof request) == sizeof request) {
    requests.push_back(request);
  }
  return requests;
}

void ResendRequests::Stop() {
  if (stopped_) return;
  stopped_ = true;
  IgnoreResendSignal();
  resend_pipe.store(-1);
  for (int fd : pipe_) ::close(fd);
}

}  // namespace fl::app
