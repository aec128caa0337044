#include "log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/strings.h"
#include "common/sys_error.h"
#include "log/text_formatter.h"

namespace fl::log {
namespace {

// Best effort: used for the logger's own complaints, which have nowhere else to go.
void WriteStderr(std::string_view text) { (void)StderrWriter().Write(text); }

// The exit action of a fatal entry: status 1, no clean-up of any kind. Only
// main logs at fatal level (its start-up failures); the service's threads post
// a fatal stop request instead, so that the Service stops in order.
[[noreturn]] void ExitFatal() { _exit(1); }

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

EntryBuilder EntryBuilder::WithField(std::string key, std::string value) const {
  EntryBuilder copy = *this;
  copy.fields_[std::move(key)] = std::move(value);
  return copy;
}

void EntryBuilder::Log(Level level, std::string message) const {
  if (logger_->IsLevelEnabled(level)) {
    logger_->Write(Entry{std::chrono::system_clock::now(), level, std::move(message), fields_});
  }
  if (level <= Level::kFatal) ExitFatal();
}

void EntryBuilder::Fatal(std::string message) const {
  Log(Level::kFatal, std::move(message));
  ExitFatal();  // not reached; Log() has already ended the process
}

Logger::Logger()
    : level_(static_cast<int>(Level::kInfo)),
      formatter_(std::make_shared<TextFormatter>(TimeLayout::kRfc3339)),
      output_(std::make_shared<StderrWriter>()) {}

void Logger::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  MutexLock lock(&mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetOutput(std::shared_ptr<Writer> output) {
  MutexLock lock(&mu_);
  output_ = std::move(output);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  MutexLock lock(&mu_);
  for (Level level : hook->Levels()) hooks_[static_cast<int>(level)].push_back(hook);
}

void Logger::Write(const Entry& entry) {
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    MutexLock lock(&mu_);
    hooks = hooks_[static_cast<int>(entry.level)];
  }
  for (const auto& hook : hooks) {
    Status s = hook->Fire(entry);
    if (!s.ok()) WriteStderr(StrCat("Failed to fire hook: ", s.message(), "\n"));
  }
  MutexLock lock(&mu_);
  Status s = output_->Write(formatter_->Format(entry));
  if (!s.ok()) WriteStderr(StrCat("Failed to write to log, ", s.message(), "\n"));
}

Logger& Log() {
  static Logger* logger = new Logger();  // never destroyed: threads may log until the end
  return *logger;
}

EntryBuilder LogDefault() { return EntryBuilder(&Log()).WithField("message", "Tarvo-API"); }

Status StderrWriter::Write(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", "/dev/stderr", errno);
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

void PrintPlain(std::string_view message) {
  std::string line = StrCat(LocalSlashDateTime(std::chrono::system_clock::now()), " ", message);
  if (line.back() != '\n') line += '\n';
  WriteStderr(line);
}

}  // namespace fl::log
