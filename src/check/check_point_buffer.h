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
#ifndef FEEDING_LOGGER_CHECK_CHECK_POINT_BUFFER_H_
#define FEEDING_LOGGER_CHECK_CHECK_POINT_BUFFER_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "delivery/point_buffer.h"

namespace fl::check {

// The file in the buffer directory in which the service publishes its
// figures, replacing it as a whole.
inline constexpr const char* kBufferStatusFile = delivery::kServiceFiguresFile;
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
  uint64_t points_set_aside = 0;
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

}  // namespace fl::check

#endif  // FEEDING_LOGGER_CHECK_CHECK_POINT_BUFFER_H_
