/*
 * Describes the point buffer without touching the live store. A lock query decides the way: when a
 * process holds the store, the figures come from the status file it publishes, otherwise the
 * points are counted on a temporary copy. The query is repeated after copying, because a store
 * opened meanwhile may have given a torn copy, and the published figures then take precedence.
 * Errors in the status file only change the text, while a store that no one holds and that cannot
 * be read makes the state not ok.
 */
#include "check/check_point_buffer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "common/sys_error.h"
#include "delivery/point_buffer.h"

namespace fl::check {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// "3 h", "2 d": how long ago a point's time stamp (RFC 3339, UTC) lies.
std::string Age(const std::string& stamp) {
  std::tm tm{};
  // Parsing stops after the seconds, so a fraction or a trailing Z is ignored; timegm below then
  // takes the fields as UTC, whatever the local time zone.
  if (::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return "unknown age";
  auto then = std::chrono::system_clock::from_time_t(timegm(&tm));
  auto age =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now() - then);
  // Whole units, rounded down: 119 minutes stay "119 min old", 120 become "2 h old", 2879 give "47
  // h old" and 2880 "2 d old".
  if (age < std::chrono::hours(2)) return StrCat(age.count(), " min old");
  if (age < std::chrono::hours(48)) return StrCat(age.count() / 60, " h old");
  return StrCat(age.count() / (60 * 24), " d old");
}

// "no points waiting" / "3 points waiting, the oldest 2 d old (<time>)".
std::string WaitingText(uint64_t points, const std::string& oldest) {
  if (points == 0) return "no points waiting";
  std::string text = StrCat(points, " points waiting");
  if (!oldest.empty()) text += StrCat(", the oldest ", Age(oldest), " (", oldest, ")");
  return text;
}

// A text member, or "" for a missing or null one.
Status TakeText(const json& doc, const char* key, std::string* out) {
  auto it = doc.find(key);
  // The target keeps the value it came with, so the default in the caller's structure is what a
  // missing member yields.
  if (it == doc.end() || it->is_null()) return OkStatus();
  if (!it->is_string()) return Error(StrCat(key, " is not a text"));
  *out = it->get<std::string>();
  return OkStatus();
}

// A count member, or 0 for a missing or null one.
Status TakeCount(const json& doc, const char* key, uint64_t* out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return OkStatus();
  // The parser stores whole numbers without a sign as unsigned, so -1 and 1.5 are both refused
  // here.
  if (!it->is_number_unsigned()) return Error(StrCat(key, " is not a count"));
  *out = it->get<uint64_t>();
  return OkStatus();
}

// The status file of `dir`, read with its bound.
Result<PublishedFigures> ReadPublishedFigures(const std::string& dir) {
  const std::string path = StrCat(dir, "/", kBufferStatusFile);
  // O_NOFOLLOW refuses a symbolic link in the file's place, and O_NONBLOCK keeps the open from
  // waiting for a writer should the name be a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Error(StrCat("no ", kBufferStatusFile));
    return Error::Wrap(StrCat(kBufferStatusFile, " is not readable: "),
                       ErrnoError("open", path, errno));
  }
  std::string text;
  struct stat st;
  // Asked of the open descriptor and not of the path, so the file tested is the file read.
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    char buf[4096];
    ssize_t n;
    // Reads on until the bound is passed, so an oversized file shows as too large instead of being
    // cut off unnoticed; the text exceeds the bound by at most one buffer.
    while (text.size() <= kMaxBufferStatusBytes && (n = ::read(fd, buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!regular) return Error(StrCat(kBufferStatusFile, " is not a regular file"));
  if (text.size() > kMaxBufferStatusBytes) {
    return Error(StrCat(kBufferStatusFile, " is larger than ", kMaxBufferStatusBytes, " bytes"));
  }
  Result<PublishedFigures> figures = ParsePublishedFigures(text);
  if (!figures.ok()) {
    return Error::Wrap(StrCat(kBufferStatusFile, " is not readable: "), figures.error());
  }
  return figures;
}

struct BufferContents {
  size_t points = 0;
  std::string oldest;  // time stamp of the oldest point; empty when none
};

// Counts the points of the store in `dir` on a copy of it, which the read
// may change (LevelDB writes on opening) and which is removed afterwards.
// An error of kind kCorruption when the store reports the copy corrupt.
Result<BufferContents> ReadBufferCopy(const std::string& dir) {
  std::error_code error;
  fs::path temp = fs::temp_directory_path(error);
  std::string copy = (temp / "feeding-logger-check-XXXXXX").string();
  if (error || ::mkdtemp(copy.data()) == nullptr) return Error("no temporary directory for a copy");
  // Declared before the store is opened, so it runs after the store is closed, and it removes the
  // copy on every return below.
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove{copy};
  // The copy goes into a subdirectory that does not exist yet, leaving the mkdtemp directory as
  // the one thing to remove.
  fs::copy(dir, copy + "/db", fs::copy_options::recursive, error);
  if (error) return Error(StrCat("cannot copy it: ", error.message()));
  FL_ASSIGN_OR_RETURN(std::unique_ptr<delivery::PointBuffer> buffer,
                      delivery::PointBuffer::Open(copy + "/db"));
  BufferContents contents;
  contents.points = buffer->CountPoints();
  contents.oldest = buffer->OldestPointTime().value_or("");
  return contents;
}

// The line of a store the service (pid `holder`) holds.
BufferState DescribeHeld(const std::string& dir, pid_t holder) {
  const std::string service = StrCat("the service (pid ", holder, ") runs");
  Result<PublishedFigures> figures = ReadPublishedFigures(dir);
  // A file left by an earlier process would show old figures as present ones, so its pid must be
  // that of the lock's holder.
  if (figures.ok() && figures->pid != holder) {
    figures = Error(StrCat(kBufferStatusFile, " was written by pid ", figures->pid));
  }
  if (!figures.ok()) {
    // Still ok: a store in use is no fault, even when its figures cannot be shown.
    return {true, StrCat(service, " and has not published its figures (", figures.error().message(),
                         ")")};
  }
  const PublishedFigures& f = *figures;
  std::string text =
      StrCat(service, "; its figures", f.updated_at.empty() ? std::string() : " of " + f.updated_at,
             ": ", WaitingText(f.points_waiting, f.oldest_point), ", next try ",
             f.next_try.empty() ? std::string("none") : f.next_try, ", ", f.points_set_aside,
             " points set aside");
  if (!f.status.empty()) text += StrCat("; its status: ", f.status);
  return {true, std::move(text)};
}

}  // namespace

Result<PublishedFigures> ParsePublishedFigures(std::string_view text) {
  // Without exceptions a syntax error yields a discarded value, which is not an object and so is
  // refused by the next test.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Error("not a JSON object");
  PublishedFigures f;
  auto pid = doc.find("pid");
  if (pid != doc.end() && !pid->is_null()) {
    if (!pid->is_number_integer()) return Error("pid is not a number");
    f.pid = pid->get<int64_t>();
  }
  // The first member of a wrong type rejects the whole text, so no half-filled figures are
  // returned.
  FL_RETURN_IF_ERROR(TakeText(doc, "updated_at", &f.updated_at));
  FL_RETURN_IF_ERROR(TakeText(doc, "status", &f.status));
  FL_RETURN_IF_ERROR(TakeCount(doc, "points_waiting", &f.points_waiting));
  FL_RETURN_IF_ERROR(TakeText(doc, "oldest_point", &f.oldest_point));
  FL_RETURN_IF_ERROR(TakeText(doc, "next_try", &f.next_try));
  FL_RETURN_IF_ERROR(TakeCount(doc, "points_set_aside", &f.points_set_aside));
  return f;
}

// Empty when no other process holds the lock, 0 when one does but its pid is not known. A process
// does not see its own locks this way, and closing the descriptor would drop them, so it must not
// be called by one that has this store open.
Result<std::optional<pid_t>> StoreHolder(const std::string& dir) {
  const std::string path = StrCat(dir, "/LOCK");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<pid_t>();
    return ErrnoError("open", path, errno);
  }
  // The zeroed start and length cover the whole file, and a write lock conflicts with both kinds
  // of lock. F_GETLK only asks and takes nothing, so the service is not disturbed.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int rc = ::fcntl(fd, F_GETLK, &lock);
  // Kept because close may overwrite errno.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return ErrnoError("fcntl", path, saved);
  if (lock.l_type == F_UNLCK) return std::optional<pid_t>();
  return std::optional<pid_t>(lock.l_pid > 0 ? lock.l_pid : 0);
}

BufferState DescribePointBuffer(const std::string& dir) {
  Result<std::optional<pid_t>> holder = StoreHolder(dir);
  if (holder.ok() && holder->has_value()) return DescribeHeld(dir, **holder);
  // When the lock cannot be queried no copy is attempted, and the query's error stands in for the
  // contents.
  Result<BufferContents> contents =
      holder.ok() ? ReadBufferCopy(dir) : Result<BufferContents>(holder.error());
  // The service may have opened the store while it was copied.
  if (Result<std::optional<pid_t>> now = StoreHolder(dir); now.ok() && now->has_value()) {
    return DescribeHeld(dir, **now);
  }
  // Damage is told apart from other errors because it calls for keeping the directory, whereas the
  // others suggest another run.
  if (!contents.ok() && contents.error().IsCorruption()) {
    return {false, StrCat("looks damaged (", contents.error().message(),
                          "); stop the service and keep a copy of the directory before "
                          "anything else")};
  }
  if (!contents.ok()) {
    return {false, StrCat("could not be read: ", contents.error().message(),
                          "; the service may have started meanwhile: run check again")};
  }
  return {true, WaitingText(contents->points, contents->oldest)};
}

}  // namespace fl::check
