/*
 * Makes a directory path by going up to the nearest step that exists and creating the missing ones
 * on the way back down.
 */
#include "common/directories.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/sys_error.h"

namespace fl {
namespace {

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `path` without its last step ("a/b/" -> "a", "/a" -> "/", "a" -> ".").
std::string Parent(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  // Skips repeated slashes: for "a//b/", `slash` is 2 and `keep` is 0, which leaves "a".
  size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

}  // namespace

Status MakeDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? OkStatus() : ErrnoError("mkdir", path, ENOTDIR);
  }
  // "/" and "." are their own parents, which ends the recursion.
  if (std::string parent = Parent(path); parent != path) {
    FL_RETURN_IF_ERROR(MakeDirectories(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) == 0) return OkStatus();
  // Saved at once, because the stat call in IsDirectory may overwrite errno.
  const int err = errno;
  if (err == EEXIST && IsDirectory(path)) return OkStatus();  // made meanwhile
  return ErrnoError("mkdir", path, err);
}

}  // namespace fl
