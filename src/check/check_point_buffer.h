// What the "point buffer" line of the commissioning report says of the store
// in a point buffer directory, found without ever reading a store that the
// service is writing (a copy taken meanwhile could be torn):
//
//   - held: the service has the store open (LevelDB's lock on <dir>/LOCK,
//     asked for with F_GETLK, which takes nothing and names the holder). The
//     store is not touched; the figures are those the service publishes in
//     <dir>/feeding-logger-status.json, when that file is its own (the pid
//     in it is the holder's).
//   - free: the store is read from a temporary copy, which is removed again
//     (opening a LevelDB store writes to it). A copy that cannot be read is
//     said so, with the advice to run the check again; only a copy that the
//     store itself reports corrupt makes the store look damaged.
//
// The same goes for `feeding-logger backlog [--resend]`, the way back for the
// points set aside: it shows the figures as the check does (listing the
// set-aside points of a free store) and, with --resend, puts the set-aside
// points back among those waiting. A held store is never opened: the holder,
// when it is the service, is asked to do it (app/status_file.h:
// ResendRequests). A free store is opened in place, only by the user who owns
// its directory (a store written by another user, root say, would leave files
// the service cannot write).
#ifndef FEEDING_LOGGER_CHECK_CHECK_POINT_BUFFER_H_
#define FEEDING_LOGGER_CHECK_CHECK_POINT_BUFFER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/point_buffer.h"

namespace fl::check {

// The file in the buffer directory in which the service publishes its
// figures, replacing it as a whole.
inline constexpr const char* kBufferStatusFile = store::kServiceFiguresFile;
// A larger status file is not read.
inline constexpr size_t kMaxBufferStatusBytes = 64 << 10;

// The status file: a JSON object whose times are RFC 3339 UTC texts; a
// missing or null member is none (empty, 0).
struct PublishedFigures {
  int64_t pid = 0;
  std::string updated_at;
  std::string status;  // the service's one-line status
  uint64_t points_waiting = 0;
  std::string oldest_point;
  std::string next_try;
  uint64_t points_refused = 0;
  uint64_t points_set_aside = 0;
  std::string oldest_set_aside;
  std::string set_aside_why;
  std::string set_aside_retry;
  // The answer to the last resend request; none before the first.
  struct Resend {
    int64_t request = 0;
    uint64_t put_back = 0;
    uint64_t left_aside = 0;
    std::string error;
  };
  std::optional<Resend> resend;
};

// Errors: the text is no JSON object, or a member has the wrong type.
Result<PublishedFigures> ParsePublishedFigures(std::string_view text);

// The pid of the process that holds the store in `dir`; none when no process
// does (or there is no lock file). A holder whose pid the system does not
// tell is reported as pid 0.
Result<std::optional<pid_t>> StoreHolder(const std::string& dir);

struct BufferState {
  bool ok = false;
  std::string text;  // what follows "<dir>: " in the line
};

// The state of the store in the existing directory `dir`.
BufferState DescribePointBuffer(const std::string& dir);

// `feeding-logger backlog [--resend]`.
struct BacklogOptions {
  bool resend = false;
  // How long --resend waits for the running service's answer.
  std::chrono::milliseconds answer_timeout{30'000};
};

// The options after the word "backlog". Errors: "unknown argument '<arg>'".
Result<BacklogOptions> ParseBacklogArguments(const std::vector<std::string>& args);

// "Usage: feeding-logger backlog [--resend]\n".
std::string BacklogUsage();

// Runs the command on the point buffer directory `dir` (StoragePath() for
// the service's): writes what it did to `out`, an error to `err`, and
// returns the exit status: 0 done, 1 not done.
int RunBacklog(const BacklogOptions& options, const std::string& dir, std::ostream& out,
               std::ostream& err);

}  // namespace fl::check

#endif  // FEEDING_LOGGER_CHECK_CHECK_POINT_BUFFER_H_
