#include "config/settings_watch.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "common/sys_error.h"

namespace fl::config {
namespace {

std::string Resolve(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

void RunWatch(int fd, std::string dir, std::string path,
              std::function<void(const std::string&)> on_change) {
  const std::string clean_path = CleanPath(path);
  std::string resolved = Resolve(path);
  alignas(inotify_event) char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the watcher failed: the watch ends silently
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & (IN_IGNORED | IN_Q_OVERFLOW)) {
        if (ev->mask & IN_IGNORED) goto done;  // the directory itself went away
        continue;
      }
      std::string event_path = dir + "/" + (ev->len > 0 ? std::string(ev->name) : std::string());
      bool is_file = CleanPath(event_path) == clean_path;
      bool write_or_create = (ev->mask & (IN_MODIFY | IN_CREATE | IN_MOVED_TO)) != 0;
      std::string now = Resolve(path);
      if ((is_file && write_or_create) || (!now.empty() && now != resolved)) {
        resolved = now;
        on_change(event_path);
        continue;
      }
      if (is_file && (ev->mask & IN_DELETE)) goto done;
    }
  }
done:
  ::close(fd);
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

Status WatchSettingsFile(const std::string& path,
                         std::function<void(const std::string& changed_path)> on_change) {
  size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string(".")
                          : slash == 0               ? std::string("/")
                                                     : path.substr(0, slash);
  int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return ErrnoError("inotify_init1", dir, errno);
  uint32_t mask = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;
  if (::inotify_add_watch(fd, dir.c_str(), mask) < 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError("inotify_add_watch", dir, err);
  }
  std::thread(RunWatch, fd, dir, path, std::move(on_change)).detach();
  return OkStatus();
}

}  // namespace fl::config
