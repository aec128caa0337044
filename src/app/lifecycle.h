// Pieces of the process lifecycle: the shutdown line, the registered shutdown
// steps, and the wait for the interrupt signal.
#ifndef FEEDING_LOGGER_APP_LIFECYCLE_H_
#define FEEDING_LOGGER_APP_LIFECYCLE_H_

#include <functional>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "config/global_config.h"

namespace fl::app {

// "opc.tcp://<host>:<port>" from the settings; "localhost" and "4840" stand in
// for an empty host or port. Both are inserted as text, unchanged.
std::string PlcEndpointUrl(const config::GlobalConfig& settings);

// "feeding-logger2024/05/14 10:00:00 <message>\n": the prefix, directly the
// local date, the local time, the message.
std::string ShutdownLine(SystemTime now, const std::string& message);

// Steps run at shutdown, last registered first. Main task only.
class ShutdownSteps {
 public:
  void Register(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void RunAll();

 private:
  std::vector<std::function<void()>> steps_;
};

// Subscribes to SIGINT (and only SIGINT) with room for one pending signal; the
// subscription is never withdrawn, so later interrupts are swallowed. Until
// this is called SIGINT keeps its default action.
void SubscribeInterrupt();

// Blocks until an interrupt arrives after SubscribeInterrupt. Returns the
// signal's name ("interrupt").
std::string WaitForInterrupt();

}  // namespace fl::app

#endif  // FEEDING_LOGGER_APP_LIFECYCLE_H_
