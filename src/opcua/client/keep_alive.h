// The keep-alive task of the session: a ticker that probes the server and
// reports the first failed probe. OpcuaClient probes with a read of the
// server's current time and hands the failure to its owner.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_KEEP_ALIVE_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_KEEP_ALIVE_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/error.h"

namespace fl::opcua {

inline constexpr std::chrono::milliseconds kKeepAliveInterval{25000};

class KeepAlive {
 public:
  // Starts the task: `probe` runs every `interval`, the first time one
  // interval from now; the first failure goes to `on_failure` (on the task's
  // thread) and ends the task.
  KeepAlive(std::chrono::milliseconds interval, std::function<Status()> probe,
            std::function<void(const Error&)> on_failure);
  // Stop().
  ~KeepAlive();
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // Ends the task, waiting for a probe that is running. Idempotent; not to be
  // called from `probe` or `on_failure`.
  void Stop();

 private:
  void Run();

  const std::chrono::milliseconds interval_;
  const std::function<Status()> probe_;
  const std::function<void(const Error&)> on_failure_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the fields above exist
};

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_KEEP_ALIVE_H_
