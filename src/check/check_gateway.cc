/*
 * Judges the gateway's own readiness from the file system and the settings, and adds one line to
 * the report for each of three subjects. The entry point at the end runs the point buffer, the log
 * directory and the error reports in that order; a failure in one does not stop the next. The
 * buffer and log checks share a search for the nearest existing ancestor, because a directory that
 * is not there yet can still be judged by the place it would be made in.
 */
#include "check/check_gateway.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "check/check_point_buffer.h"
#include "common/strings.h"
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
  // Made absolute first, so that the walk up the parents has real ancestors to find; the root ends
  // it at the latest.
  fs::path p = fs::absolute(path, ignored);
  while (!p.empty() && !fs::exists(p, ignored) && p != p.root_path()) p = p.parent_path();
  return p.empty() ? "." : p.string();
}

std::string Size(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

void CheckPointBuffer(const GatewayCheckOptions& options, CheckReport* report) {
  const std::string& dir = options.buffer_dir;
  struct statvfs fs_stat;
  std::string free_text = "free disk space unknown";
  bool low_disk = false;
  if (::statvfs(NearestExisting(dir).c_str(), &fs_stat) == 0) {
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize; the cast keeps the
    // product in 64 bits. For example, 16384 blocks of 4096 bytes are 67108864 bytes, shown as
    // "64.0 MiB", and just meet the default limit.
    uint64_t free = static_cast<uint64_t>(fs_stat.f_bavail) * fs_stat.f_frsize;
    free_text = StrCat(Size(free), " free");
    low_disk = free < options.min_free_bytes;
  }
  std::string detail;
  // A missing directory is no failure by itself: only low disk space below can still fail it.
  if (!IsDirectory(dir)) {
    detail = StrCat(dir, ": not there yet (made at the first start); ", free_text);
  } else {
    BufferState state = DescribePointBuffer(dir);
    // An unreadable store is reported before low disk space, since the report takes one line per
    // subject; the free space still stands in its text.
    if (!state.ok) {
      report->Fail("point buffer", StrCat(dir, ": ", state.text, "; ", free_text));
      return;
    }
    detail = StrCat(dir, ": ", state.text, "; ", free_text);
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
    // The mode bit above speaks of the owner, while access() asks for the user running this check,
    // so both are needed.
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
  // The fallback is relative, so it is looked up from the working directory of this check.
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
  // Put together from the parsed parts instead of the setting's text, which keeps the keys out of
  // the report.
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
