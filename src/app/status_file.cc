#include "app/status_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "common/sys_error.h"
#include "delivery/json_writer.h"
#include "log/logger.h"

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
    figures["points_set_aside"] = b.points_set_aside;
  }
  std::string text;
  // Only texts and whole numbers: the writer cannot fail on them.
  (void)delivery::AppendJsonValue(text, figures);
  return text + "\n";
}

StatusFile::StatusFile(const std::string& buffer_dir)
    : path_(StrCat(buffer_dir, "/", delivery::kServiceFiguresFile)) {}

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

}  // namespace fl::app
