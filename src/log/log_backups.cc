/*
 * Names, finds, prunes and compresses the rotated copies of a log file. A backup's time is taken
 * from its name alone: BackupName writes the stamp and ListBackups reads it back through
 * ParseStamp, so both formats must change together. CleanUpBackups works from a single listing,
 * narrows it by count and then by age, and passes the uncompressed rest to CompressBackup. No
 * state is kept between calls.
 */
#include "log/log_backups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>

#include "common/strings.h"
#include "common/sys_error.h"

namespace fl::log {
namespace {

constexpr std::string_view kCompressSuffix = ".gz";
// Must equal the length of kShape in ParseStamp, which is indexed up to this bound.
constexpr size_t kStampLength = 23;  // 2024-05-14T10-00-00.000

// The parts of a log file name that backup names are built from.
struct NameParts {
  std::string dir;     // without trailing slash; "." for a bare name
  std::string prefix;  // base name without extension, then "-"
  std::string ext;     // from the last full stop of the base name, or empty
};

// "/var/log/app.log" gives "/var/log", "app-" and ".log"; a bare "app" gives ".", "app-" and an
// empty extension. A file directly under the root gets "/" as its directory, which JoinDir joins
// without a second slash.
NameParts SplitName(const std::string& filename) {
  std::string_view name = filename;
  size_t slash = name.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "."
                         : slash == 0                    ? "/"
                                                         : name.substr(0, slash);
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  return NameParts{std::string(dir), StrCat(base.substr(0, base.size() - ext.size()), "-"),
                   std::string(ext)};
}

std::string JoinDir(const std::string& dir, std::string_view name) {
  return dir == "/" ? StrCat("/", name) : StrCat(dir, "/", name);
}

// Reads a stamp written by BackupName, as local time; nullopt if `s` is not one.
std::optional<SystemTime> ParseStamp(std::string_view s) {
  if (s.size() != kStampLength) return std::nullopt;
  constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  // Checks every position first, because num() below subtracts '0' without testing for digits.
  for (size_t i = 0; i < kStampLength; ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // The stamp does not record daylight saving time, so mktime has to work it out.
  tm.tm_isdst = -1;
  // Month 00 and days past the end of the month get through here; the comparison after mktime
  // rejects them.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) {
    return std::nullopt;
  }
  // mktime normalises tm in place, so the originals are kept to detect a shifted date: 2024-04-31
  // becomes 1 May, and tm_mon goes from 3 to 4.
  const int mon = tm.tm_mon, mday = tm.tm_mday;
  std::time_t secs = std::mktime(&tm);
  if (secs == -1 || tm.tm_mon != mon || tm.tm_mday != mday) return std::nullopt;  // e.g. 31 April
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
}

Error CompressError(const std::string& path, Error cause) {
  return Error::Wrap(StrCat("failed to compress log file ", path, ": "), std::move(cause));
}

}  // namespace

std::string BackupName(const std::string& filename, SystemTime time) {
  NameParts parts = SplitName(filename);
  std::time_t secs = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&secs, &tm);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return JoinDir(parts.dir, StrCat(parts.prefix, stamp, parts.ext));
}

Result<std::vector<Backup>> ListBackups(const std::string& filename) {
  NameParts parts = SplitName(filename);
  std::error_code ec;
  std::filesystem::directory_iterator it(parts.dir, ec);
  if (ec) return Error(StrCat("can't read log file directory: ", ec.message()));
  std::vector<Backup> backups;
  // A failed increment turns the iterator into the end iterator, so the loop stops with the error
  // still in ec for the check below.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    std::string name = it->path().filename().string();
    if (name.rfind(parts.prefix, 0) != 0) continue;
    // The name is stripped down to its stamp: app-2024-05-14T10-00-00.000.log.gz loses "app-",
    // then ".gz", then ".log". Any other text left over, as in
    // app-old-2024-05-14T10-00-00.000.log, makes ParseStamp refuse the name.
    std::string_view rest = std::string_view(name).substr(parts.prefix.size());
    bool compressed = rest.ends_with(kCompressSuffix);
    if (compressed) rest.remove_suffix(kCompressSuffix.size());
    if (!rest.ends_with(parts.ext)) continue;
    rest.remove_suffix(parts.ext.size());
    std::optional<SystemTime> time = ParseStamp(rest);
    if (!time) continue;
    backups.push_back(Backup{JoinDir(parts.dir, name), *time, compressed});
  }
  if (ec) return Error(StrCat("can't read log file directory: ", ec.message()));
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return backups;
}

Status CleanUpBackups(const std::string& filename, const CleanupRules& rules, SystemTime now) {
  FL_ASSIGN_OR_RETURN(std::vector<Backup> backups, ListBackups(filename));
  Status first;
  // A backup that cannot be deleted still leaves the list, so the later steps do not touch it
  // again.
  auto remove = [&first](const Backup& b) {
    if (::unlink(b.path.c_str()) != 0 && first.ok()) first = ErrnoError("remove", b.path, errno);
  };

  if (rules.max_backups > 0 && static_cast<size_t>(rules.max_backups) < backups.size()) {
    std::set<std::string> kept_names;  // uncompressed names: a backup and its .gz are one
    std::vector<Backup> kept;
    for (const Backup& b : backups) {
      std::string name =
          b.compressed ? b.path.substr(0, b.path.size() - kCompressSuffix.size()) : b.path;
      // Inserting a name twice does not grow the set, so a backup and its ".gz" take one place.
      // With max_backups 2 and the list C, C.gz, B, A, the size runs 1, 1, 2, 3 and only A is
      // removed.
      kept_names.insert(name);
      if (kept_names.size() > static_cast<size_t>(rules.max_backups)) {
        remove(b);
      } else {
        kept.push_back(b);
      }
    }
    backups = std::move(kept);
  }

  if (rules.max_age.count() > 0) {
    SystemTime cutoff = now - rules.max_age;
    std::vector<Backup> kept;
    for (const Backup& b : backups) {
      // Strictly older: a backup exactly at the cutoff stays. The default of 720 hours puts the
      // cutoff 30 days before `now`.
      if (b.time < cutoff) {
        remove(b);
      } else {
        kept.push_back(b);
      }
    }
    backups = std::move(kept);
  }

  if (rules.compress) {
    for (const Backup& b : backups) {
      // A plain backup that already has a ".gz" beside it is compressed again, and CompressBackup
      // overwrites that file.
      if (b.compressed) continue;
      Status s = CompressBackup(b.path);
      if (!s.ok() && first.ok()) first = s;
    }
  }
  return first;
}

// The source is deleted only after gzclose has succeeded, so a failure at any earlier step leaves
// it in place.
Status CompressBackup(const std::string& path) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return CompressError(path, ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    Error err = ErrnoError("stat", path, errno);
    ::close(in);
    return CompressError(path, err);
  }
  const std::string dst = StrCat(path, kCompressSuffix);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    Error err = ErrnoError("open", dst, errno);
    ::close(in);
    return CompressError(path, err);
  }
  // Same owner and mode as the backup, whatever the process's file-creation mask.
  (void)!::fchown(out, st.st_uid, st.st_gid);
  (void)!::fchmod(out, st.st_mode & 07777);

  std::optional<Error> failure;
  gzFile gz = gzdopen(out, "wb");
  // gzdopen takes over `out` only on success, so on this path it has to be closed directly.
  if (gz == nullptr) {
    ::close(out);
    failure = Error(StrCat("gzip ", dst, ": cannot start compression"));
  } else {
    char buf[64 * 1024];
    while (!failure) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = ErrnoError("read", path, errno);
      } else if (n == 0) {
        break;
      } else if (gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
        failure = Error(StrCat("write ", dst, ": compression failed"));
      }
    }
    // Called after a failure too, to release the stream. It writes out data still buffered, so a
    // full disk may show up only in this result.
    int rc = gzclose(gz);  // also closes `out`
    if (!failure && rc != Z_OK) failure = Error(StrCat("close ", dst, ": compression failed"));
  }
  ::close(in);
  if (failure) {
    ::unlink(dst.c_str());
    return CompressError(path, *failure);
  }
  // The ".gz" is complete by now. If this removal fails, both files stay, and CleanUpBackups
  // counts them as one backup.
  if (::unlink(path.c_str()) != 0) return ErrnoError("remove", path, errno);
  return OkStatus();
}

}  // namespace fl::log
