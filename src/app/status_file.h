// The service's figures for `feeding-logger check`, which must not read the
// point buffer while the service writes it: the file
// "feeding-logger-status.json" (delivery::kServiceFiguresFile) in the point
// buffer's directory, replaced
// whole (written beside it, then renamed over it) at each new service status,
// while the service holds the buffer. A JSON object:
//
//   {"oldest_point":"2026-12-19T09:12:00Z","next_try":"2026-12-19T10:04:31Z",
//    "pid":1234,"points_set_aside":0,"points_waiting":2,
//    "status":"PLC connected; ...","updated_at":"2026-12-19T10:04:01Z"}
//
// Times are UTC; "oldest_point" and "next_try" are null when there is none,
// and the backlog's members are absent until the service has read its
// buffer. The file is only as true as its "pid": a reader trusts it only
// while that process holds the store's lock.
//
// The Service owns the one writer; Write runs under the service status's
// lock (ServiceStatus's publisher), so writes never overlap.
#ifndef FEEDING_LOGGER_APP_STATUS_FILE_H_
#define FEEDING_LOGGER_APP_STATUS_FILE_H_

#include <string>

#include "app/service_status.h"
#include "delivery/point_buffer.h"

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

}  // namespace fl::app

#endif  // FEEDING_LOGGER_APP_STATUS_FILE_H_
