// Pieces of the process lifecycle: the shutdown line and the stop requests
// that end the service's run.
#ifndef FEEDING_LOGGER_APP_LIFECYCLE_H_
#define FEEDING_LOGGER_APP_LIFECYCLE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/time_text.h"

namespace fl::app {

// "feeding-logger2024/05/14 10:00:00 <message>\n": the prefix, directly the
// local date, the local time, the message.
std::string ShutdownLine(SystemTime now, const std::string& message);

// Why the service stops, and what it then says and returns.
enum class StopCause {
  kInterrupt,        // SIGINT: the shutdown line "... interrupt", exit status 0
  kTerminate,        // SIGTERM: the shutdown line "... terminated", exit status 0
  kSettingsChanged,  // the settings file changed: no line, exit status 0
  kFatal,            // a fatal failure of a thread: its fatal line, exit status 1
};

struct StopRequest {
  StopCause cause;
  std::string message;  // kFatal: the text of the fatal line
};

// The process's stop requests. Signals and the service's threads post them;
// the main thread waits for them. The first request posted is the one that counts:
// later ones (a second interrupt during the stop, say) change nothing.
//
// One per process (the signal handlers write to its pipe). Post may be called
// from any thread; the waits from the main thread only.
class StopRequests {
 public:
  // Errors: the pipe cannot be made (no file descriptors left).
  static Result<std::unique_ptr<StopRequests>> Open();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // From now on SIGINT and SIGTERM post kInterrupt and kTerminate instead of
  // ending the process; the subscription is never withdrawn, and once the
  // requests are destroyed the two signals are ignored until the process
  // ends.
  void SubscribeSignals();

  void Post(StopCause cause, std::string message = {}) LOCKS_EXCLUDED(mu_);

  // While a wait below waits for a stop request, `on_ready` runs on the
  // waiting thread each time `fd` is readable, and must read what is there:
  // the service's other requests (set-aside points to put back) and the
  // settings watch, which need no thread of their own. `on_ready` returns
  // false when `fd` is not worth watching any more. Unwatch(fd) ends it.
  // The waiting thread's, between waits.
  void Watch(int fd, std::function<bool()> on_ready);
  void Unwatch(int fd);

  // The first request, waiting up to `timeout` for one; nullopt when none came.
  std::optional<StopRequest> WaitFor(std::chrono::milliseconds timeout) LOCKS_EXCLUDED(mu_);
  // The first request, waiting as long as it takes.
  StopRequest Wait();

 private:
  explicit StopRequests(const int pipe[2]);

  int pipe_[2] = {-1, -1};
  Mutex mu_;
  std::string fatal_message_ GUARDED_BY(mu_);  // the first kFatal's text
  std::optional<StopRequest> first_;           // main thread only
  struct Watched {
    int fd;
    std::function<bool()> on_ready;
  };
  std::vector<Watched> watched_;  // main thread only
  bool subscribed_ = false;       // main thread only
};

// The signal's name in the shutdown line: "interrupt" or "terminated"; empty
// for a stop that writes no line.
std::string SignalName(StopCause cause);

}  // namespace fl::app

#endif  // FEEDING_LOGGER_APP_LIFECYCLE_H_
