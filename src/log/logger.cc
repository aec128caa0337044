#include "log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "log/text_formatter.h"

namespace fl::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

EntryBuilder EntryBuilder::WithField(std::string key, std::string value) const {
  EntryBuilder copy = *this;
  copy.fields_[std::move(key)] = std::move(value);
  return copy;
}

void EntryBuilder::Log(Level level, std::string message) const {
  if (!logger_->IsLevelEnabled(level)) return;
  logger_->Write(Entry{std::chrono::system_clock::now(), level, std::move(message), fields_});
}

void EntryBuilder::Fatal(std::string message) const {
  logger_->Write(Entry{std::chrono::system_clock::now(), Level::kFatal, std::move(message), fields_});
  _exit(1);  // Write() already ends the process; this keeps the promise to the compiler.
}

Logger::Logger()
    : level_(static_cast<int>(Level::kInfo)),
      formatter_(std::make_shared<TextFormatter>(TimeLayout::kRfc3339)),
      output_(std::make_shared<StderrWriter>()) {}

void Logger::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  std::lock_guard<std::mutex> lock(mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetOutput(std::shared_ptr<Writer> output) {
  std::lock_guard<std::mutex> lock(mu_);
  output_ = std::move(output);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::Write(Entry entry) {
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hooks = hooks_;
  }
  for (const auto& hook : hooks) {
    for (Level l : hook->Levels()) {
      if (l != entry.level) continue;
      Status s = hook->Fire(entry);
      if (!s.ok()) {
        std::string msg = "Failed to fire hook: " + s.message() + "\n";
        (void)!::write(STDERR_FILENO, msg.data(), msg.size());
      }
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string line = formatter_->Format(entry);
    Status s = output_->Write(line);
    if (!s.ok()) {
      std::string msg = "Failed to write to log, " + s.message() + "\n";
      (void)!::write(STDERR_FILENO, msg.data(), msg.size());
    }
  }
  if (entry.level <= Level::kFatal) _exit(1);
}

Logger& Log() {
  static Logger* logger = new Logger();  // never destroyed: tasks may log until the end
  return *logger;
}

EntryBuilder LogDefault() { return EntryBuilder(&Log()).WithField("message", "Tarvo-API"); }

Status StderrWriter::Write(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("write /dev/stderr: ") + std::strerror(errno));
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

void PrintPlain(std::string_view message) {
  std::string line = LocalSlashDateTime(std::chrono::system_clock::now());
  line += ' ';
  line.append(message);
  if (line.back() != '\n') line += '\n';
  (void)StderrWriter().Write(line);
}

}  // namespace fl::log
