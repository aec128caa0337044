// The data-change subscription as the PLC handshake uses it: MonitorNode (a
// member of OpcuaClient, opcua_client.h) and its steps.
//
//   startCallbackSub  subscribes through the node monitor with the callback
//                     wrapper (log lines, then the caller's callback), waits
//                     until the context ends and then runs cleanup; a failed
//                     subscribe ends the process (fatal log line)
//   cleanup           the stats line, the diagnostics check and the
//                     unsubscribe, and one off the wait group
//   subSeq            the process-wide count of MonitorNode calls
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_MONITOR_NODE_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_MONITOR_NODE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "opcua/client/context.h"
#include "opcua/client/node_monitor.h"
#include "opcua/client/subscription.h"
#include "opcua/client/wait_group.h"

namespace fl::opcua {

// Incremented atomically by each MonitorNode call; the first call is 1.
extern std::atomic<uint64_t> subSeq;

// Logs "Starting callback-based subscription [a b]" (debug), subscribes to
// `nodes` through `monitor` with the publishing interval `interval`, and
// blocks the calling task until `context` ends; then cleanup. A failed
// subscribe logs the error's text at fatal level (the process ends with
// status 1). Each data-change message reaches `callback` on the
// subscription's callback task through the wrapper: a message with an error
// is logged as a warning "[callback] sub=<id> error=<text>" and not passed
// on; any other is logged at debug level "[callback] sub=<id> node=<node>
// value=<value>" ("<nil>" for no value) and passed on.
void startCallbackSub(const std::shared_ptr<Context>& context, const std::shared_ptr<WaitGroup>& wg,
                      const std::shared_ptr<NodeMonitor>& monitor, std::chrono::milliseconds interval,
                      DataChangeCallback callback, const std::vector<std::string>& nodes);

// Logs "stats: sub=<id> delivered=<n> dropped=<n>" (info); when the server's
// diagnostics list the subscription, unsubscribes it (callback task stopped,
// subscription forgotten and deleted on the server); takes one off `wg`.
void cleanup(const std::shared_ptr<Context>& context, const std::shared_ptr<NodeMonitor>& monitor,
             const std::shared_ptr<Subscription>& sub, const std::shared_ptr<WaitGroup>& wg);

// A readable stack trace of the calling task: a header naming the task, then
// one line per frame with its demangled function name where the binary
// exports it, innermost first.
std::string CallingTaskStack();

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_MONITOR_NODE_H_
