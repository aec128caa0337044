#include "config/paths.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/sys_error.h"

namespace fl::config {

bool StatExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status CreateDirectories(const std::string& path_in) {
  std::string path = path_in;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (StatExists(path)) return OkStatus();
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    FL_RETURN_IF_ERROR(CreateDirectories(path.substr(0, slash)));
  }
  if (::mkdir(path.c_str(), 0755) != 0) return ErrnoError("mkdir", path, errno);
  return OkStatus();
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace fl::config
