#include "config/settings_watch.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/sys_error.h"

namespace fl::config {
namespace {

std::string Resolve(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace

std::string CleanPath(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Result<std::unique_ptr<SettingsWatch>> SettingsWatch::Open(const std::string& path,
                                                           ChangeAction on_change) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string(".")
                    : slash == 0               ? std::string("/")
                                               : path.substr(0, slash);
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return ErrnoError("inotify_init1", dir, errno);
  uint32_t mask = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;
  if (::inotify_add_watch(fd, dir.c_str(), mask) < 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError("inotify_add_watch", dir, err);
  }
  return std::unique_ptr<SettingsWatch>(
      new SettingsWatch(fd, std::move(dir), path, std::move(on_change)));
}

SettingsWatch::SettingsWatch(int inotify_fd, std::string dir, std::string path,
                             ChangeAction on_change)
    : inotify_fd_(inotify_fd),
      dir_(std::move(dir)),
      path_(std::move(path)),
      clean_path_(CleanPath(path_)),
      on_change_(std::move(on_change)),
      resolved_(Resolve(path_)) {}

SettingsWatch::~SettingsWatch() { ::close(inotify_fd_); }

bool SettingsWatch::ReadEvents() {
  alignas(inotify_event) char buf[64 * 1024];
  while (!ended_) {
    ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // all read
    if (n <= 0) break;  // the watcher failed: the watch ends silently
    // A removal ends the watch after the rest of its batch: a file replaced
    // by deleting and creating it (as some editors do) is still seen.
    bool removed = false;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_IGNORED) {  // the directory itself went away
        ended_ = true;
        return false;
      }
      if (ev->mask & IN_Q_OVERFLOW) continue;
      std::string event_path = dir_ + "/" + (ev->len > 0 ? std::string(ev->name) : std::string());
      bool is_file = CleanPath(event_path) == clean_path_;
      bool write_or_create = (ev->mask & (IN_MODIFY | IN_CREATE | IN_MOVED_TO)) != 0;
      std::string now = Resolve(path_);
      if ((is_file && write_or_create) || (!now.empty() && now != resolved_)) {
        resolved_ = now;
        on_change_(event_path);
        continue;
      }
      if (is_file && (ev->mask & IN_DELETE)) removed = true;
    }
    if (removed) break;
  }
  ended_ = true;
  return false;
}

}  // namespace fl::config
