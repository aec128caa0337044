#include "check/check_gateway.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>

#include "common/strings.h"
#include "delivery/point_buffer.h"
#include "log/dsn.h"

namespace fl::check {
namespace {

namespace fs = std::filesystem;

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `path`, or its nearest existing ancestor.
std::string NearestExisting(std::string path) {
  std::error_code ignored;
  fs::path p = fs::absolute(path, ignored);
  while (!p.empty() && !fs::exists(p, ignored) && p != p.root_path()) p = p.parent_path();
  return p.empty() ? "." : p.string();
}

std::string Size(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

// "3 h", "2 d": how long ago a point's time stamp (RFC 3339, UTC) lies.
std::string Age(const std::string& stamp) {
  std::tm tm{};
  if (::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return "unknown age";
  auto then = std::chrono::system_clock::from_time_t(timegm(&tm));
  auto age =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now() - then);
  if (age < std::chrono::hours(2)) return StrCat(age.count(), " min old");
  if (age < std::chrono::hours(48)) return StrCat(age.count() / 60, " h old");
  return StrCat(age.count() / (60 * 24), " d old");
}

struct BufferContents {
  size_t points = 0;
  std::string oldest;  // time stamp of the oldest point; empty when none
};

// Counts the points of the store in `dir` on a copy of it, which the read
// may change (LevelDB writes on opening) and which is removed afterwards.
Result<BufferContents> ReadBufferCopy(const std::string& dir) {
  std::string copy = (fs::temp_directory_path() / "feeding-logger-check-XXXXXX").string();
  if (::mkdtemp(copy.data()) == nullptr) return Error("no temporary directory for a copy");
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove{copy};
  std::error_code error;
  fs::copy(dir, copy + "/db", fs::copy_options::recursive, error);
  if (error) return Error(StrCat("cannot copy it: ", error.message()));
  FL_ASSIGN_OR_RETURN(std::unique_ptr<delivery::PointBuffer> buffer,
                      delivery::PointBuffer::Open(copy + "/db"));
  BufferContents contents;
  contents.points = buffer->CountPoints();
  // Batches in key order, so every point is seen once by taking them away.
  for (delivery::BufferedBatch batch = buffer->GetExistingPoints(); !batch.points.empty();
       batch = buffer->GetExistingPoints()) {
    for (const delivery::DataPoint& p : batch.points) {
      if (contents.oldest.empty() || p.time < contents.oldest) contents.oldest = p.time;
    }
    FL_RETURN_IF_ERROR(buffer->DeleteExistingPoints(batch));
  }
  return contents;
}

void CheckPointBuffer(const GatewayCheckOptions& options, CheckReport* report) {
  const std::string& dir = options.buffer_dir;
  struct statvfs fs_stat;
  std::string free_text = "free disk space unknown";
  bool low_disk = false;
  if (::statvfs(NearestExisting(dir).c_str(), &fs_stat) == 0) {
    uint64_t free = static_cast<uint64_t>(fs_stat.f_bavail) * fs_stat.f_frsize;
    free_text = StrCat(Size(free), " free");
    low_disk = free < options.min_free_bytes;
  }
  std::string detail;
  if (!IsDirectory(dir)) {
    detail = StrCat(dir, ": not there yet (made at the first start); ", free_text);
  } else {
    Result<BufferContents> contents = ReadBufferCopy(dir);
    if (!contents.ok()) {
      report->Fail("point buffer",
                   StrCat(dir, ": cannot be read (", contents.error().message(),
                          "); if it is damaged, stop the service and move the directory away "
                          "(its points are then not sent)"));
      return;
    }
    detail = contents->points == 0
                 ? StrCat(dir, ": no points waiting; ", free_text)
                 : StrCat(dir, ": ", contents->points, " points waiting, the oldest ",
                          Age(contents->oldest), " (", contents->oldest, "); ", free_text);
  }
  if (low_disk) {
    report->Fail("point buffer", StrCat(detail,
                                        ": too little room to keep points while the "
                                        "cloud is out; free some disk space"));
  } else {
    report->Pass("point buffer", detail);
  }
}

void CheckLogDirectory(const GatewayCheckOptions& options, CheckReport* report) {
  const std::string& dir = options.paths.log_dir;
  struct stat st;
  // The service takes the directory when it exists with its owner write bit.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) != 0) {
    if (::access(dir.c_str(), W_OK) == 0) {
      report->Pass("log directory", StrCat(dir, " writable"));
    } else {
      report->Fail("log directory", StrCat(dir,
                                           " is not writable by this user; give the "
                                           "service's user write access"));
    }
    return;
  }
  const std::string fallback = "./log/";
  std::string reason = StrCat(dir, IsDirectory(dir) ? " has no owner write bit" : " does not exist",
                              ", so the log goes to ", fallback);
  std::string where = NearestExisting(fallback);
  if (::access(where.c_str(), W_OK) == 0) {
    report->Pass("log directory", StrCat(reason, " (writable)"));
  } else {
    report->Fail("log directory", StrCat(reason, ", which cannot be written either; create ", dir,
                                         " for the service's user"));
  }
}

void CheckErrorReports(const GatewayCheckOptions& options, CheckReport* report) {
  if (options.sentry_dsn.empty()) {
    report->Pass("error reports", "off (sentry_dsn is not set)");
    return;
  }
  Result<log::Dsn> dsn = log::ParseDsn(options.sentry_dsn);
  if (!dsn.ok()) {
    report->Fail("error reports", StrCat("sentry_dsn does not parse: ", dsn.error().message(),
                                         "; the service would not start: mend or clear it"));
    return;
  }
  report->Pass("error reports",
               StrCat("to ", dsn->scheme, "://", dsn->host, dsn->port.empty() ? "" : ":", dsn->port,
                      dsn->path, ", project ", dsn->project_id));
}

}  // namespace

void CheckGateway(const GatewayCheckOptions& options, CheckReport* report) {
  CheckPointBuffer(options, report);
  CheckLogDirectory(options, report);
  CheckErrorReports(options, report);
}

}  // namespace fl::check
