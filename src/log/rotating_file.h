// The rotating log file: a Writer that appends lines to one file and moves the
// file to a time-stamped backup before it would grow past its size limit.
//
// The file is opened at the first write: created with mode 0644 (and its
// missing directories with mode 0744) when absent, otherwise opened for
// appending, or rotated first when its size plus the pending line reaches the
// limit. A rotation closes the file, renames it to BackupName() and creates a
// new file under the old name with the old file's mode and owner. After every
// open and rotation the backup clean-up (log/log_backups.h) is requested on a
// clean-up thread of its own, fed by a queue of one slot.
//
// Write() may be called from any thread; the writer holds its own lock for each
// write and rotation. A failed open leaves the writer closed, and the next
// write tries again.
#ifndef FEEDING_LOGGER_LOG_ROTATING_FILE_H_
#define FEEDING_LOGGER_LOG_ROTATING_FILE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "common/time_text.h"
#include "log/coalescing_task.h"
#include "log/log_backups.h"
#include "log/logger.h"

namespace fl::log {

struct RotatingFileOptions {
  std::string filename;
  int64_t max_size = 5 * 1024 * 1024;  // bytes per file
  CleanupRules cleanup;                // 10 backups, 30 days, gzip
  // Time of rotations (backup names, local time) and of the age rule.
  std::function<SystemTime()> clock = [] { return std::chrono::system_clock::now(); };
};

class RotatingFile : public Writer {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  // Closes the file; a clean-up in progress finishes first.
  ~RotatingFile() override;

  // Appends the line, opening or rotating the file first as needed. A line
  // longer than the size limit is refused with "write length N exceeds
  // maximum file size M". Failures to prepare the file read "can't make
  // directories for new logfile: ...", "can't open new logfile: ...", "error
  // getting log file info: ..." or "can't rename log file: ...".
  Status Write(std::string_view line) override LOCKS_EXCLUDED(mu_);

  // Blocks until no clean-up is waiting or running.
  void WaitForCleanup() { cleanup_.WaitIdle(); }

  // Ends the clean-up thread: a running pass finishes, a waiting one is dropped
  // and none starts again. Lines are still written. For the owner.
  void StopCleanup() { cleanup_.Stop(); }

 private:
  Status OpenExistingOrNew(int64_t write_len) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Status OpenNew() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Status Rotate() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void CloseFile() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const RotatingFileOptions options_;
  Mutex mu_;  // also held for every write and rotation
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
  CoalescingTask cleanup_;  // declared last: joined before the members it uses go away
};

}  // namespace fl::log

#endif  // FEEDING_LOGGER_LOG_ROTATING_FILE_H_
