// The leveled logger shared by every subsystem (`Log()`), and the type behind it.
//
// Writing one entry: the entry is stamped with the current time when it is
// made; the hooks registered for its level run outside the logger's lock (a
// failing hook prints "Failed to fire hook: ..." on standard error and the entry
// is still written); then, under the lock, the entry is formatted and written
// to the output, so lines of concurrent threads never interleave. A fatal entry
// then ends the process with exit status 1; nothing is cleaned up.
//
// `Log()` exists from process start in its initial state (standard error, text
// form with RFC 3339 time stamps, level info, no hooks); SetupLogger
// (log/setup.h) configures it once on the main thread before other threads start.
#ifndef FEEDING_LOGGER_LOG_LOGGER_H_
#define FEEDING_LOGGER_LOG_LOGGER_H_

#include <array>
#include <atomic>
#include <concepts>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/time_text.h"

namespace fl::log {

// Most severe first; a logger passes an entry whose level is at or above its own.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };
inline constexpr int kLevelCount = 7;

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

// Where formatted lines go. Called under the logger's lock.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view line) = 0;
};

// Runs for each entry of the levels it names, on the logging thread, before the
// entry is formatted. Must not log through the logger that fires it.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual Status Fire(const Entry& entry) = 0;
};

class Logger;

// An entry under construction: a logger plus fields. Cheap to copy; each
// WithField returns a new builder and leaves this one unchanged.
class EntryBuilder {
 public:
  explicit EntryBuilder(Logger* logger) : logger_(logger) {}

  EntryBuilder WithField(std::string key, std::string value) const;
  // Integers in decimal, booleans as true or false.
  template <std::integral T>
  EntryBuilder WithField(std::string key, T value) const {
    if constexpr (std::same_as<T, bool>) {
      return WithField(std::move(key), std::string(value ? "true" : "false"));
    } else {
      return WithField(std::move(key), std::to_string(value));
    }
  }

  // Logs at `level` if the logger passes it; a fatal or panic entry then ends
  // the process with exit status 1.
  void Log(Level level, std::string message) const;
  void Trace(std::string message) const { Log(Level::kTrace, std::move(message)); }
  void Debug(std::string message) const { Log(Level::kDebug, std::move(message)); }
  void Info(std::string message) const { Log(Level::kInfo, std::move(message)); }
  void Warn(std::string message) const { Log(Level::kWarning, std::move(message)); }
  void Error(std::string message) const { Log(Level::kError, std::move(message)); }
  [[noreturn]] void Fatal(std::string message) const;

 private:
  Logger* logger_;
  Fields fields_;
};

class Logger {
 public:
  // Standard error, the text form with RFC 3339 time stamps, level info, no hooks.
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The threshold is read and set atomically; any thread may call these.
  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool IsLevelEnabled(Level level) const {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }

  void SetFormatter(std::shared_ptr<const Formatter> formatter) LOCKS_EXCLUDED(mu_);
  void SetOutput(std::shared_ptr<Writer> output) LOCKS_EXCLUDED(mu_);
  // Registers `hook` for each level it names.
  void AddHook(std::shared_ptr<Hook> hook) LOCKS_EXCLUDED(mu_);

  template <typename V>
  EntryBuilder WithField(std::string key, V&& value) {
    return EntryBuilder(this).WithField(std::move(key), std::forward<V>(value));
  }
  void Log(Level level, std::string message) { EntryBuilder(this).Log(level, std::move(message)); }
  void Trace(std::string message) { Log(Level::kTrace, std::move(message)); }
  void Debug(std::string message) { Log(Level::kDebug, std::move(message)); }
  void Info(std::string message) { Log(Level::kInfo, std::move(message)); }
  void Warn(std::string message) { Log(Level::kWarning, std::move(message)); }
  void Error(std::string message) { Log(Level::kError, std::move(message)); }
  [[noreturn]] void Fatal(std::string message) { EntryBuilder(this).Fatal(std::move(message)); }

  // Runs the hooks of the entry's level, then formats and writes the entry.
  // Does not look at the threshold and does not end the process.
  void Write(const Entry& entry) LOCKS_EXCLUDED(mu_);

 private:
  std::atomic<int> level_;
  Mutex mu_;  // also held for every format-and-write
  std::shared_ptr<const Formatter> formatter_ GUARDED_BY(mu_);
  std::shared_ptr<Writer> output_ GUARDED_BY(mu_);
  std::array<std::vector<std::shared_ptr<Hook>>, kLevelCount> hooks_ GUARDED_BY(mu_);  // by level
};

// The shared logger; exists from process start and is never destroyed.
Logger& Log();

// A fresh entry of `Log()` carrying message=Tarvo-API, for the cloud requests.
EntryBuilder LogDefault();

// Writes to standard error, retrying short writes.
class StderrWriter : public Writer {
 public:
  Status Write(std::string_view line) override;
};

// Writes "2024/05/14 10:00:00 <message>\n" (local time) on standard error: the
// plain line logger used before and beside the leveled one.
void PrintPlain(std::string_view message);

}  // namespace fl::log

#endif  // FEEDING_LOGGER_LOG_LOGGER_H_
