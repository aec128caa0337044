#include "log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/directories.h"
#include "common/strings.h"
#include "common/sys_error.h"

namespace fl::log {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0744;

std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions options)
    : options_(std::move(options)), cleanup_("log-cleanup", [this] {
        (void)CleanUpBackups(options_.filename, options_.cleanup, options_.clock());
      }) {}

RotatingFile::~RotatingFile() {
  MutexLock lock(&mu_);
  CloseFile();
}

Status RotatingFile::Write(std::string_view line) {
  MutexLock lock(&mu_);
  const auto write_len = static_cast<int64_t>(line.size());
  if (write_len > options_.max_size) {
    return Error(
        StrCat("write length ", write_len, " exceeds maximum file size ", options_.max_size));
  }
  if (fd_ < 0) {
    FL_RETURN_IF_ERROR(OpenExistingOrNew(write_len));
  } else if (size_ + write_len > options_.max_size) {
    FL_RETURN_IF_ERROR(Rotate());
  }
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", options_.filename, errno);
    }
    size_ += n;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

Status RotatingFile::OpenExistingOrNew(int64_t write_len) {
  cleanup_.Request();
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Error::Wrap("error getting log file info: ",
                       ErrnoError("stat", options_.filename, errno));
  }
  if (st.st_size + write_len >= options_.max_size) return Rotate();
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // cannot append: start a new file, keeping the old one as a backup
  fd_ = fd;
  size_ = st.st_size;
  return OkStatus();
}

Status RotatingFile::OpenNew() {
  Status dirs = MakeDirectories(ParentDir(options_.filename), kDirMode);
  if (!dirs.ok()) return Error::Wrap("can't make directories for new logfile: ", dirs.error());

  mode_t mode = kFileMode;
  struct stat old {};
  const bool existed = ::stat(options_.filename.c_str(), &old) == 0;
  if (existed) {
    mode = old.st_mode & 07777;
    std::string backup = BackupName(options_.filename, options_.clock());
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) {
      return Error(StrCat("can't rename log file: rename ", options_.filename, " ", backup, ": ",
                          ErrnoText(errno)));
    }
  }
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return Error::Wrap("can't open new logfile: ", ErrnoError("open", options_.filename, errno));
  if (existed) {
    // The new file keeps the old one's owner and mode, whatever the file-creation mask.
    (void)!::fchown(fd, old.st_uid, old.st_gid);
    (void)!::fchmod(fd, mode);
  }
  fd_ = fd;
  size_ = 0;
  return OkStatus();
}

Status RotatingFile::Rotate() {
  CloseFile();
  FL_RETURN_IF_ERROR(OpenNew());
  cleanup_.Request();
  return OkStatus();
}

void RotatingFile::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace fl::log
