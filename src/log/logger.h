// The leveled logger shared by every subsystem (`Log()`), and the type behind it.
//
// An entry is stamped, passed to the hooks registered for its level (outside the
// logger's lock), then formatted and written under the lock, so lines of
// concurrent tasks never interleave. A fatal entry ends the process with exit
// status 1 after it is written; nothing is cleaned up.
#ifndef FEEDING_LOGGER_LOG_LOGGER_H_
#define FEEDING_LOGGER_LOG_LOGGER_H_

#include <atomic>
#include <concepts>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"

namespace fl::log {

// Most severe first; a logger passes an entry whose level is at or above its own.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// Attached fields, kept sorted by key in byte order. Values are already in their
// default text form.
using Fields = std::map<std::string, std::string>;

struct Entry {
  SystemTime time;
  Level level = Level::kInfo;
  std::string message;
  Fields fields;
};

// Turns an entry into one line of text, newline included.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Entry& entry) const = 0;
};

// Where formatted lines go.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view line) = 0;
};

// Runs for each entry of the levels it names, before the entry is written.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual Status Fire(const Entry& entry) = 0;
};

class Logger;

// An entry under construction: a logger plus fields. Cheap to copy.
class EntryBuilder {
 public:
  explicit EntryBuilder(Logger* logger) : logger_(logger) {}

  EntryBuilder WithField(std::string key, std::string value) const;
  template <std::integral T>
  EntryBuilder WithField(std::string key, T value) const {
    return WithField(std::move(key), std::to_string(value));
  }

  void Log(Level level, std::string message) const;
  void Trace(std::string message) const { Log(Level::kTrace, std::move(message)); }
  void Debug(std::string message) const { Log(Level::kDebug, std::move(message)); }
  void Info(std::string message) const { Log(Level::kInfo, std::move(message)); }
  void Warn(std::string message) const { Log(Level::kWarning, std::move(message)); }
  void Error(std::string message) const { Log(Level::kError, std::move(message)); }
  // Writes the entry, then ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string message) const;

 private:
  Logger* logger_;
  Fields fields_;
};

class Logger {
 public:
  // Standard error, the text form with RFC 3339 time stamps, level info, no hooks.
  Logger();

  void SetLevel(Level level) { level_.store(static_cast<int>(level)); }
  Level level() const { return static_cast<Level>(level_.load()); }
  bool IsLevelEnabled(Level level) const { return static_cast<int>(level) <= level_.load(); }

  void SetFormatter(std::shared_ptr<const Formatter> formatter);
  void SetOutput(std::shared_ptr<Writer> output);
  void AddHook(std::shared_ptr<Hook> hook);

  EntryBuilder WithField(std::string key, std::string value) {
    return EntryBuilder(this).WithField(std::move(key), std::move(value));
  }
  void Log(Level level, std::string message) { EntryBuilder(this).Log(level, std::move(message)); }
  void Trace(std::string message) { Log(Level::kTrace, std::move(message)); }
  void Debug(std::string message) { Log(Level::kDebug, std::move(message)); }
  void Info(std::string message) { Log(Level::kInfo, std::move(message)); }
  void Warn(std::string message) { Log(Level::kWarning, std::move(message)); }
  void Error(std::string message) { Log(Level::kError, std::move(message)); }
  [[noreturn]] void Fatal(std::string message) { EntryBuilder(this).Fatal(std::move(message)); }

  // Writes a ready entry: hooks, format, output; a fatal entry then exits.
  void Write(Entry entry);

 private:
  std::atomic<int> level_;
  std::mutex mu_;  // guards formatter_, output_, hooks_ and every write
  std::shared_ptr<const Formatter> formatter_;
  std::shared_ptr<Writer> output_;
  std::vector<std::shared_ptr<Hook>> hooks_;
};

// The shared logger; exists from process start.
Logger& Log();

// An entry of `Log()` carrying message=Tarvo-API, for the cloud requests.
EntryBuilder LogDefault();

// Writes to standard error with one write call per line.
class StderrWriter : public Writer {
 public:
  Status Write(std::string_view line) override;
};

// Writes "2024/05/14 10:00:00 <message>\n" (local time) on standard error: the
// plain line logger used before and beside the leveled one.
void PrintPlain(std::string_view message);

}  // namespace fl::log

#endif  // FEEDING_LOGGER_LOG_LOGGER_H_
