/*
 * Reports on the point buffer on disk and puts its set-aside points back, while a service may have
 * the store open. The path taken depends on who holds the store's LOCK file. When it is held,
 * figures come from the status file in the store's directory, and a resend is requested by signal
 * and answered through that file. When it is free, figures come from a temporary copy, and a
 * resend opens the store in place. Because the service can start at any moment, the holder is
 * looked up again after copying or after a failed open.
 */
#include "check/check_point_buffer.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "common/lock_holder.h"
#include "common/strings.h"
#include "common/sys_error.h"
#include "common/time_text.h"
#include "delivery/backlog_sender.h"
#include "store/point_buffer.h"

namespace fl::check {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// "3 h", "2 d": how long ago a point's time stamp (RFC 3339, UTC) lies.
std::string Age(const std::string& stamp) {
  std::tm tm{};
  // Parsing stops after the seconds, so a fraction or the closing Z is ignored; timegm then takes
  // the fields as UTC whatever the local time zone.
  if (::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return "unknown age";
  auto then = std::chrono::system_clock::from_time_t(timegm(&tm));
  auto age =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now() - then);
  // Whole minutes, with divisions that cut off: 119 gives "119 min old", 150 gives "2 h old" and
  // 2880 gives "2 d old".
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

// What is said of the points set aside after their count: " (<why>), the
// oldest 2 d old (<time>), tried again <time>: put them back with ...", the
// times when known; nothing without a reason (figures of an earlier
// version).
std::string SetAsideDetails(uint64_t count, const std::string& why, const std::string& oldest,
                            const std::string& retry) {
  if (count == 0 || why.empty()) return "";
  std::string text;
  if (!why.empty()) text += StrCat(" (", why, ")");
  if (!oldest.empty()) text += StrCat(", the oldest ", Age(oldest), " (", oldest, ")");
  if (!retry.empty()) text += StrCat(", tried again ", retry);
  return text + ": put them back with `feeding-logger backlog --resend`";
}

// A text member, or "" for a missing or null one.
Status TakeText(const json& doc, const char* key, std::string* out) {
  auto it = doc.find(key);
  // Absence leaves `*out` untouched, so the default is whatever the caller's struct already holds.
  if (it == doc.end() || it->is_null()) return OkStatus();
  if (!it->is_string()) return Error(StrCat(key, " is not a text"));
  *out = it->get<std::string>();
  return OkStatus();
}

// A count member, or 0 for a missing or null one.
Status TakeCount(const json& doc, const char* key, uint64_t* out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return OkStatus();
  // The JSON parser stores integers without a minus sign as unsigned, so 3 is accepted while -3
  // and 3.0 are refused.
  if (!it->is_number_unsigned()) return Error(StrCat(key, " is not a count"));
  *out = it->get<uint64_t>();
  return OkStatus();
}

// The status file of `dir`, read with its bound.
Result<PublishedFigures> ReadPublishedFigures(const std::string& dir) {
  const std::string path = StrCat(dir, "/", kBufferStatusFile);
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open from
  // waiting for a writer if the name is a FIFO, which the fstat below then turns away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Error(StrCat("no ", kBufferStatusFile));
    return Error::Wrap(StrCat(kBufferStatusFile, " is not readable: "),
                       ErrnoError("open", path, errno));
  }
  std::string text;
  struct stat st;
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    char buf[4096];
    ssize_t n;
    // Reads until the text is over the limit, not just at it: a file of exactly the limit is
    // accepted, and a larger one is noticed without reading on to its end. The overshoot is at
    // most one 4096-byte buffer.
    while (text.size() <= kMaxBufferStatusBytes && (n = ::read(fd, buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // Judged after the close, so that the error returns do not leak the descriptor.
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

// Results held by value, so they remain usable after the copy they were read from is closed and
// removed.
struct BufferContents {
  size_t points = 0;
  std::string oldest;  // time stamp of the oldest point; empty when none
  store::SetAsideSummary aside;
  std::vector<store::SetAsideEntry> aside_entries;  // the first kListedSetAside
};

// A free store's set-aside points listed one a line by `backlog`.
constexpr size_t kListedSetAside = 20;

// Counts the points of the store in `dir` on a copy of it, which the read
// may change (LevelDB writes on opening) and which is removed afterwards.
// An error of kind kCorruption when the store reports the copy corrupt.
Result<BufferContents> ReadBufferCopy(const std::string& dir) {
  std::error_code error;
  fs::path temp = fs::temp_directory_path(error);
  std::string copy = (temp / "feeding-logger-check-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so `copy` holds the real directory name only from here
  // on and the clean-up object has to be built afterwards.
  if (error || ::mkdtemp(copy.data()) == nullptr) return Error("no temporary directory for a copy");
  // Removes the copy on the early returns as well. It is declared before `buffer`, so the store
  // object is destroyed first and the directory under it last.
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove{copy};
  fs::copy(dir, copy + "/db", fs::copy_options::recursive, error);
  if (error) return Error(StrCat("cannot copy it: ", error.message()));
  // Opening the copy locks the LOCK file of the copy, so the service can still open the real store
  // while the points are counted.
  FL_ASSIGN_OR_RETURN(std::unique_ptr<store::PointBuffer> buffer,
                      store::PointBuffer::Open(copy + "/db"));
  BufferContents contents;
  contents.points = buffer->CountPoints();
  contents.oldest = buffer->OldestPointTime().value_or("");
  contents.aside = buffer->SummarizeSetAside();
  contents.aside_entries = buffer->SetAsideEntries(kListedSetAside);
  return contents;
}

// "2 points set aside (...)..." of a free store; empty when none is.
std::string FreeSetAsideText(const store::SetAsideSummary& aside) {
  // The text starts with a comma because it is appended to WaitingText. The retry time is passed
  // empty, so no "tried again" appears for a free store.
  if (aside.count == 0) return "";
  return StrCat(", ", aside.count, " points set aside",
                SetAsideDetails(aside.count, aside.why, aside.oldest_point.value_or(""), ""));
}

// The line of a store the service (pid `holder`) holds.
BufferState DescribeHeld(const std::string& dir, pid_t holder) {
  const std::string service = StrCat("the service (pid ", holder, ") runs");
  Result<PublishedFigures> figures = ReadPublishedFigures(dir);
  // A status file can remain from an earlier run. Figures written under another pid are dropped,
  // so that they are not shown as those of the present holder.
  if (figures.ok() && figures->pid != holder) {
    figures = Error(StrCat(kBufferStatusFile, " was written by pid ", figures->pid));
  }
  if (!figures.ok()) {
    // The state stays ok: unavailable figures say nothing against the store itself.
    return {true, StrCat(service, " and has not published its figures (", figures.error().message(),
                         ")")};
  }
  const PublishedFigures& f = *figures;
  // An empty update time and a refused count of 0 are left out of the sentence, while an empty
  // next try is spelled out as "none".
  std::string text = StrCat(
      service, "; its figures", f.updated_at.empty() ? std::string() : " of " + f.updated_at, ": ",
      WaitingText(f.points_waiting, f.oldest_point), ", next try ",
      f.next_try.empty() ? std::string("none") : f.next_try,
      f.points_refused > 0 ? StrCat(", ", f.points_refused, " refused by the cloud")
                           : std::string(),
      ", ", f.points_set_aside, " points set aside",
      SetAsideDetails(f.points_set_aside, f.set_aside_why, f.oldest_set_aside, f.set_aside_retry));
  if (!f.status.empty()) text += StrCat("; its status: ", f.status);
  return {true, std::move(text)};
}

}  // namespace

// Strict on types but lenient on absence: a known member of the wrong kind fails the whole parse,
// a missing or null one keeps its default, and unknown names are ignored.
Result<PublishedFigures> ParsePublishedFigures(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, text that does not parse yields a discarded value. That is not an object
  // either, so this one test also covers broken JSON.
  if (!doc.is_object()) return Error("not a JSON object");
  PublishedFigures f;
  auto pid = doc.find("pid");
  if (pid != doc.end() && !pid->is_null()) {
    if (!pid->is_number_integer()) return Error("pid is not a number");
    f.pid = pid->get<int64_t>();
  }
  FL_RETURN_IF_ERROR(TakeText(doc, "updated_at", &f.updated_at));
  FL_RETURN_IF_ERROR(TakeText(doc, "status", &f.status));
  FL_RETURN_IF_ERROR(TakeCount(doc, "points_waiting", &f.points_waiting));
  FL_RETURN_IF_ERROR(TakeText(doc, "oldest_point", &f.oldest_point));
  FL_RETURN_IF_ERROR(TakeText(doc, "next_try", &f.next_try));
  FL_RETURN_IF_ERROR(TakeCount(doc, "points_refused", &f.points_refused));
  FL_RETURN_IF_ERROR(TakeCount(doc, "points_set_aside", &f.points_set_aside));
  FL_RETURN_IF_ERROR(TakeText(doc, "oldest_set_aside", &f.oldest_set_aside));
  FL_RETURN_IF_ERROR(TakeText(doc, "set_aside_why", &f.set_aside_why));
  FL_RETURN_IF_ERROR(TakeText(doc, "set_aside_retry", &f.set_aside_retry));
  // Once a resend object is present its `request` number is required, because AskService
  // recognises its answer by it. The counts and the error text may be missing.
  auto resend = doc.find("resend");
  if (resend != doc.end() && !resend->is_null()) {
    if (!resend->is_object()) return Error("resend is not an object");
    PublishedFigures::Resend r;
    auto request = resend->find("request");
    if (request == resend->end() || !request->is_number_integer()) {
      return Error("resend.request is not a number");
    }
    r.request = request->get<int64_t>();
    FL_RETURN_IF_ERROR(TakeCount(*resend, "put_back", &r.put_back));
    FL_RETURN_IF_ERROR(TakeCount(*resend, "left_aside", &r.left_aside));
    FL_RETURN_IF_ERROR(TakeText(*resend, "error", &r.error));
    f.resend = std::move(r);
  }
  return f;
}

// LevelDB keeps LOCK locked while a store is open, so the holder of that lock is the process using
// the store. Callers take an empty optional to mean that the store is free.
Result<std::optional<pid_t>> StoreHolder(const std::string& dir) {
  return FileLockHolder(StrCat(dir, "/LOCK"));
}

BufferState DescribePointBuffer(const std::string& dir) {
  Result<std::optional<pid_t>> holder = StoreHolder(dir);
  if (holder.ok() && holder->has_value()) return DescribeHeld(dir, **holder);
  // If the holder cannot be determined, no copy is made and that error is carried on as the
  // reading error.
  Result<BufferContents> contents =
      holder.ok() ? ReadBufferCopy(dir) : Result<BufferContents>(holder.error());
  // The service may have opened the store while it was copied.
  if (Result<std::optional<pid_t>> now = StoreHolder(dir); now.ok() && now->has_value()) {
    // A holder found now overrides the result of the copy, good or bad: files copied while another
    // process was writing them may not fit together and could pass for corruption.
    return DescribeHeld(dir, **now);
  }
  if (!contents.ok() && contents.error().IsCorruption()) {
    return {false, StrCat("looks damaged (", contents.error().message(),
                          "); stop the service and keep a copy of the directory before "
                          "anything else")};
  }
  if (!contents.ok()) {
    return {false, StrCat("could not be read: ", contents.error().message(),
                          "; the service may have started meanwhile: run check again")};
  }
  return {true,
          WaitingText(contents->points, contents->oldest) + FreeSetAsideText(contents->aside)};
}

// Stops at the first unknown argument. Repeating --resend changes nothing, and an empty list
// leaves the defaults.
Result<BacklogOptions> ParseBacklogArguments(const std::vector<std::string>& args) {
  BacklogOptions options;
  for (const std::string& arg : args) {
    if (arg != "--resend") return Error(StrCat("unknown argument '", arg, "'"));
    options.resend = true;
  }
  return options;
}

std::string BacklogUsage() { return "Usage: feeding-logger backlog [--resend]\n"; }

namespace {

// The name of process `pid` as the system tells it ("feeding-logger"), or
// empty.
std::string ProcessName(pid_t pid) {
  // The empty name returned for such a pid makes AskService stop before it sends a signal.
  if (pid <= 0) return "";
  std::string name;
  int fd = ::open(StrCat("/proc/", pid, "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[64];
  // The kernel ends this text with a newline, trimmed below, and cuts names to 15 characters;
  // "feeding-logger" has 14 and so arrives whole.
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n > 0) name.assign(buf, static_cast<size_t>(n));
  return std::string(Trim(name, "\n"));
}

// The name of user `uid`, or its number.
std::string UserName(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[1024];
  // The call can succeed and still leave `found` null when no such user exists, so both are tested
  // before the name is used.
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return StrCat(uid);
}

// Shared by both ways of resending. Three points and one undecodable entry give "put back 3
// set-aside points; 1 entries that do not decode as points stay aside". The result is not empty in
// either case, which PutBackInPlace needs when it capitalises the first letter.
std::string PutBackText(const store::PutBack& put) {
  std::string text = put.points == 0 ? std::string("no set-aside points to put back")
                                     : StrCat("put back ", put.points, " set-aside points");
  if (put.undecodable > 0) {
    text += StrCat("; ", put.undecodable, " entries that do not decode as points stay aside");
  }
  return text;
}

// Asks the service `pid`, which holds the store in `dir`, to put the
// set-aside points back, and waits for its answer in the status file.
int AskService(const BacklogOptions& options, const std::string& dir, pid_t pid, std::ostream& out,
               std::ostream& err) {
  const std::string name = ProcessName(pid);
  // Checked before signalling: the default action of most signals ends a process that does not
  // handle them, and another program may be holding the lock.
  if (name != "feeding-logger") {
    err << "feeding-logger backlog: the point buffer " << dir << " is held by pid " << pid << " ("
        << (name.empty() ? std::string("unknown") : name)
        << "), not by the service; nothing was put back\n";
    return 1;
  }
  std::random_device random;
  // Ties the answer to this request, since the status file may still hold the answer to an earlier
  // one. The range 1 to 1073741824 fits the signal's int value and leaves out 0.
  const int request = static_cast<int>(std::uniform_int_distribution<int>(1, 1 << 30)(random));
  union sigval value {};
  value.sival_int = request;
  // sigqueue carries the request number along with the signal, which kill cannot do. Success means
  // only that the signal was sent, so the answer still has to be awaited.
  if (::sigqueue(pid, store::kPutBackSignal, value) != 0) {
    err << "feeding-logger backlog: cannot ask the service (pid " << pid
        << "): " << ErrnoError("sigqueue", StrCat("pid ", pid), errno).message()
        << "; run the command as the service's user or as root\n";
    return 1;
  }
  out << "Asked the service (pid " << pid << ") to put the set-aside points back\n";
  out.flush();
  // Measured on the steady clock, so setting the system time does not shorten or stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + options.answer_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed read is not reported; the file is simply read again in the next round, until the
    // deadline.
    Result<PublishedFigures> figures = ReadPublishedFigures(dir);
    // Pid and request number must both match, otherwise figures of another process or the answer
    // to an earlier request would end the wait.
    if (figures.ok() && figures->pid == pid && figures->resend.has_value() &&
        figures->resend->request == request) {
      const PublishedFigures::Resend& r = *figures->resend;
      if (!r.error.empty()) {
        err << "feeding-logger backlog: the service (pid " << pid
            << ") could not put the set-aside points back: " << r.error << "\n";
        return 1;
      }
      out << "The service (pid " << pid << ") "
          << PutBackText({static_cast<size_t>(r.put_back), static_cast<size_t>(r.left_aside)})
          << (r.put_back > 0 ? "; it sends them now" : "") << "\n";
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Running out of time leaves the outcome open: the signal was sent and may still be acted on, so
  // the message does not claim that nothing was put back.
  err << "feeding-logger backlog: the service (pid " << pid << ") did not answer within "
      << std::chrono::duration_cast<std::chrono::seconds>(options.answer_timeout).count()
      << " s; see its log\n";
  return 1;
}

// Puts the set-aside points of the free store in `dir` back, in place.
int PutBackInPlace(const BacklogOptions& options, const std::string& dir, std::ostream& out,
                   std::ostream& err) {
  struct stat st;
  // Opening a LevelDB store creates files that belong to the caller, so even root is turned away:
  // the service's user might not be able to open them later. If stat itself fails, the open below
  // is left to report the trouble.
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    const std::string owner = UserName(st.st_uid);
    err << "feeding-logger backlog: " << dir << " belongs to " << owner
        << "; run the command as that user, for example: sudo -u " << owner
        << " feeding-logger backlog --resend\n";
    return 1;
  }
  // An open store holds the lock, so the service cannot open it between here and the Close below.
  Result<std::unique_ptr<store::PointBuffer>> buffer = store::PointBuffer::Open(dir);
  if (!buffer.ok()) {
    // The service may have started meanwhile.
    if (Result<std::optional<pid_t>> now = StoreHolder(dir); now.ok() && now->has_value()) {
      // The lock went to the service between the first look and the open, so the request goes by
      // signal instead.
      return AskService(options, dir, **now, out, err);
    }
    err << "feeding-logger backlog: the point buffer " << dir
        << " cannot be opened: " << buffer.error().message() << "\n";
    return 1;
  }
  Result<store::PutBack> put = (*buffer)->PutBackSetAside(delivery::kRefusedRecordPrefix);
  (*buffer)->Close();
  // The outcome is judged only after the store is closed, so the lock is released before the user
  // reads the message, on failure too.
  if (!put.ok()) {
    err << "feeding-logger backlog: nothing was put back in " << dir << ": "
        << put.error().message() << "\n";
    return 1;
  }
  std::string text = PutBackText(*put);
  // PutBackText begins in lower case to suit AskService's sentence; here it opens the line. The
  // cast to unsigned char is needed because toupper is undefined for negative values other than
  // EOF.
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  out << text << " in " << dir << (put->points > 0 ? "; the service sends them when it starts" : "")
      << "\n";
  return 0;
}

// Lists the set-aside points of the free store in `dir`, read from a copy.
void ListSetAside(const std::string& dir, std::ostream& out) {
  Result<BufferContents> contents = ReadBufferCopy(dir);
  // RunBacklog has already printed the state from a copy of its own, so a failure here only drops
  // the listing.
  if (!contents.ok()) return;
  for (const store::SetAsideEntry& e : contents->aside_entries) {
    out << "  set aside: " << e.key;
    if (e.point.has_value()) {
      out << " " << e.point->measurement << " " << e.point->time;
    } else {
      out << " (does not decode as a point)";
    }
    if (e.note.has_value())
      out << ": " << e.note->why << " (" << UtcRfc3339Seconds(e.note->at) << ")";
    out << "\n";
  }
  // The entries are capped at kListedSetAside but the count is not: 27 set aside give 20 lines and
  // "and 7 more". The comparison also keeps the unsigned subtraction from wrapping.
  if (contents->aside.count > contents->aside_entries.size()) {
    out << "  and " << contents->aside.count - contents->aside_entries.size() << " more\n";
  }
}

}  // namespace

// Returns the exit status of the command: 0 when the state is ok or the put-back went through,
// even with no points to put back, and 1 otherwise, with the reason on `err` or in the state line.
int RunBacklog(const BacklogOptions& options, const std::string& dir, std::ostream& out,
               std::ostream& err) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    err << "feeding-logger backlog: no point buffer at " << dir << "\n";
    return 1;
  }
  Result<std::optional<pid_t>> holder = StoreHolder(dir);
  // Without knowing the holder there is no telling whether to signal a service or open the store
  // in place, so the command stops here.
  if (!holder.ok()) {
    err << "feeding-logger backlog: " << holder.error().message() << "\n";
    return 1;
  }
  if (!options.resend) {
    BufferState state = DescribePointBuffer(dir);
    out << dir << ": " << state.text << "\n";
    // The listing works on a copy, so it is made only when the lookup above found the store free.
    if (state.ok && !holder->has_value()) ListSetAside(dir, out);
    return state.ok ? 0 : 1;
  }
  // The holder may have changed since it was looked up: AskService checks the process name first,
  // and PutBackInPlace falls back to asking if the service has started.
  if (holder->has_value()) return AskService(options, dir, **holder, out, err);
  return PutBackInPlace(options, dir, out, err);
}

}  // namespace fl::check
