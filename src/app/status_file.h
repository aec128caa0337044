// The service's figures for `feeding-logger check`, which must not read the
// point buffer while the service writes it: the file
// "feeding-logger-status.json" (delivery::kServiceFiguresFile) in the point
// buffer's directory, replaced
// whole (written beside it, then renamed over it) at each new service status,
// while the service holds the buffer. A JSON object:
//
//   {"oldest_point":"2026-12-19T09:12:00Z","next_try":"2026-12-19T10:04:31Z",
//    "pid":1234,"points_refused":1,"points_set_aside":2,"points_waiting":2,
//    "oldest_set_aside":"2026-12-18T08:00:00Z",
//    "set_aside_why":"refused by the cloud: tarvo api returned status 400 Bad Request",
//    "set_aside_retry":"2026-12-20T08:00:00Z",
//    "resend":{"request":77,"put_back":2,"left_aside":0,"error":""},
//    "status":"PLC connected; ...","updated_at":"2026-12-19T10:04:01Z"}
//
// Times are UTC; "oldest_point", "next_try", "oldest_set_aside" and
// "set_aside_retry" are null when there is none, and the backlog's members
// are absent until the service has read its buffer. "resend" is the answer
// to the last request of `feeding-logger backlog --resend` (ResendRequests
// below), absent before the first. The file is only as true as its "pid": a
// reader trusts it only while that process holds the store's lock.
//
// The Service owns the one writer; Write runs under the service status's
// lock (ServiceStatus's publisher), so writes never overlap.
#ifndef FEEDING_LOGGER_APP_STATUS_FILE_H_
#define FEEDING_LOGGER_APP_STATUS_FILE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/service_status.h"
#include "common/error.h"
#include "store/point_buffer.h"

namespace fl::app {

// The file's text for `snapshot`, written by process `pid` at `now`.
std::string StatusFileText(const StatusSnapshot& snapshot, int pid, SystemTime now);

class StatusFile {
 public:
  // The file in the point buffer directory `buffer_dir`.
  explicit StatusFile(const std::string& buffer_dir);

  // Replaces the file. A failure (the directory is not there yet, a full
  // disk) is logged once, at info level, and tried again with the next
  // status.
  void Write(const StatusSnapshot& snapshot);

  // Removes the file, at a stop: the figures end with the process.
  void Remove();

 private:
  const std::string path_;
  bool failure_logged_ = false;
};

// The requests of `feeding-logger backlog --resend` to the running service.
// The command finds the service as the process that holds the point buffer's
// lock and queues delivery::kPutBackSignal (SIGUSR1) to it with a request
// number (sigqueue); the service puts its set-aside points back and answers
// with that number in its status file ("resend"), for which the command
// waits. Only a process that may signal the service (its user, or root) can
// ask; a plain `kill -USR1` asks too, as request 0. The service ignores the
// signal outside the life of its ResendRequests (main ignores it from the
// start), so the signal never ends the process.
//
// One per process: the signal handler writes to its pipe, which the owner
// watches (fd()) on a thread of its own choosing, the main thread's wait for a
// stop request in the service: no thread of its own. The Service starts it
// before it opens the point buffer and stops it before it closes the
// buffer.
class ResendRequests {
 public:
  // Errors: no pipe could be made.
  static Result<std::unique_ptr<ResendRequests>> Start();
  // Stop.
  ~ResendRequests();
  ResendRequests(const ResendRequests&) = delete;
  ResendRequests& operator=(const ResendRequests&) = delete;

  // Readable while requests wait.
  int fd() const { return pipe_[0]; }
  // The numbers of the requests that came since the last call, oldest
  // first; never waits.
  std::vector<int64_t> Take();

  // Ignores the signal again. Once; the owner's thread.
  void Stop();

 private:
  explicit ResendRequests(const int pipe[2]);

  int pipe_[2];
  bool stopped_ = false;
};

}  // namespace fl::app

#endif  // FEEDING_LOGGER_APP_STATUS_FILE_H_
