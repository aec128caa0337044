// The keep-alive of the session: a ticker on the client's event loop that
// probes the server and reports the first failed probe. OpcuaClient probes
// with a read of the server's current time and hands the failure to its
// owner.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_KEEP_ALIVE_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_KEEP_ALIVE_H_

#include <chrono>
#include <functional>
#include <memory>

#include "common/error.h"
#include "opcua/client/client_identity.h"
#include "opcua/transport/event_loop.h"

namespace fl::opcua {

struct KeepAliveOptions {
  std::chrono::milliseconds interval = kKeepAliveInterval;
  // Runs on the loop; the first failure goes to `on_failure` (on the loop)
  // and ends the ticking.
  std::function<Status()> probe;
  std::function<void(const Error&)> on_failure;
  // A due probe waits while this is false (a repair in progress), for at
  // most `patience`, looking again every `recheck`; then it runs all the
  // same. Null: always ready.
  std::function<bool()> ready;
  std::chrono::milliseconds patience{0};
  std::chrono::milliseconds recheck{500};
};

class KeepAlive {
 public:
  // Starts ticking on `loop`: the first probe one interval from now.
  KeepAlive(EventLoop& loop, KeepAliveOptions options);
  // Stop().
  ~KeepAlive();
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // Ends the ticking: no probe starts after it returns (one that runs on the
  // loop may finish). Idempotent.
  void Stop();

 private:
  struct State;
  // Schedules the tick due at `due`, first looked at `at`.
  static void Schedule(const std::shared_ptr<State>& state, Clock::TimePoint due,
                       Clock::TimePoint at);
  static void Tick(const std::shared_ptr<State>& state, Clock::TimePoint due);

  std::shared_ptr<State> state_;
};

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_KEEP_ALIVE_H_
