/*
 * Turns a fired log entry into an event for the client and makes the logging task wait only when
 * the process is about to end.
 */
#include "log/error_report_hook.h"

namespace fl::log {
namespace {

constexpr std::chrono::seconds kFatalFlushTimeout{2};

}  // namespace

std::vector<Level> ErrorReportHook::Levels() const {
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning};
}

Status ErrorReportHook::Fire(const Entry& entry) {
  // Lower values are more severe, so this covers panic and fatal.
  const bool ends_process = entry.level <= Level::kFatal;
  std::string level = ends_process ? "fatal" : std::string(LevelName(entry.level));
  client_->Capture(ErrorEvent{entry.time, std::move(level), entry.message, entry.fields});
  // The exit that follows runs no destructors; an event still queued then would be lost.
  if (ends_process) client_->Flush(kFatalFlushTimeout);
  return OkStatus();
}

}  // namespace fl::log
