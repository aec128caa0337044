// Backups of the rotating log file: their names, and the clean-up that the
// rotating file runs on its clean-up thread after each open or rotation.
//
// A backup of "<dir>/<base><ext>" is "<dir>/<base>-<stamp><ext>", optionally
// followed by ".gz", where <stamp> is the local time of the rotation written as
// 2024-05-14T10-00-00.000 (milliseconds after the full stop).
#ifndef FEEDING_LOGGER_LOG_LOG_BACKUPS_H_
#define FEEDING_LOGGER_LOG_LOG_BACKUPS_H_

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"

namespace fl::log {

// The backup name of `filename` for a rotation at `time`.
std::string BackupName(const std::string& filename, SystemTime time);

struct Backup {
  std::string path;  // in the directory of the log file
  SystemTime time;   // from the name, millisecond precision
  bool compressed = false;
};

// The backups of `filename` in its directory, newest first. Directories and
// files whose names do not fit the pattern are left out.
Result<std::vector<Backup>> ListBackups(const std::string& filename);

struct CleanupRules {
  int max_backups = 10;                 // 0: no limit. A backup and its ".gz" form count as one.
  std::chrono::hours max_age{30 * 24};  // 0: no limit
  bool compress = true;
};

// Deletes all but the newest `max_backups`, then those older than `max_age`
// before `now`, then compresses every remaining uncompressed backup. Carries
// on past failures and returns the first one.
Status CleanUpBackups(const std::string& filename, const CleanupRules& rules, SystemTime now);

// Compresses `path` into "<path>.gz" with gzip, with the mode and owner of
// `path`, then deletes `path`. On failure the partial ".gz" file is deleted and
// `path` is kept.
Status CompressBackup(const std::string& path);

}  // namespace fl::log

#endif  // FEEDING_LOGGER_LOG_LOG_BACKUPS_H_
