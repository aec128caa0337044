// The one-time configuration of the shared logger `Log()`, called by the process
// entry on the main thread after the settings and the PLC node map are loaded and
// before the point buffer is opened, while no other thread runs.
#ifndef FEEDING_LOGGER_LOG_SETUP_H_
#define FEEDING_LOGGER_LOG_SETUP_H_

#include <chrono>
#include <string>

#include "common/error.h"
#include "common/system_paths.h"

namespace fl::log {

struct LoggerOptions {
  bool debug_mode = false;          // setting `debug_mode`
  std::string sentry_dsn;           // setting `sentry_dsn`; empty turns error reporting off
  std::string sentry_organisation;  // setting `sentry_organisation`
  fl::SystemPaths paths;            // log_dir: where the log file goes when writeable
};

// In this order: starts the error-report client (unless the DSN is empty);
// picks the log file, "<log_dir>/tarvo-feeding-logger.log" when
// IsWritable(log_dir), else "./log/tarvo-feeding-logger.log"; gives `Log()`
// the text form with "Tue, 14 May 2024 10:00:00 +0200" time stamps; sets the
// level to debug when `debug_mode`, else info; sends every line to standard
// error and then to the rotating log file (5 MiB, 10 backups, 30 days, gzip);
// adds the error-report hook for panic, fatal, error and warning.
//
// An unusable DSN is returned as the error "Error-report client
// initialisation: <error>" before anything is configured; the process entry
// prints it on the plain standard-error logger and ends with exit status 1.
//
// The error-report client's sender thread ("error-reports") and the log file's
// clean-up thread ("log-cleanup", started for each clean-up pass) belong to
// the set-up until ShutdownLogger.
Status SetupLogger(const LoggerOptions& options);

// How long ShutdownLogger waits for the queued error reports.
inline constexpr std::chrono::milliseconds kShutdownFlushBound{2000};

// Stops and joins the logger's threads, called by the process entry on the main
// thread when the service has stopped, before the process ends: sends the
// queued error reports for at most `flush_bound` (then cuts the one in flight
// short, within about a second, and drops the rest), and lets a running
// clean-up pass finish. `Log()` stays usable: lines still reach standard
// error and the log file; reports are dropped and no clean-up runs again.
// Does nothing when SetupLogger did not run; a second call does nothing.
void ShutdownLogger(std::chrono::milliseconds flush_bound = kShutdownFlushBound);

// True when `path` is an existing directory whose owner write bit (0200) is
// set; the bit alone counts, not whether this process may write. Otherwise
// prints "Path doesn't exist", "Path isn't a directory" or "Write permission
// bit is not set on this file for user" on the plain standard-error logger and
// returns false.
bool IsWritable(const std::string& path);

}  // namespace fl::log

#endif  // FEEDING_LOGGER_LOG_SETUP_H_
