// The one OPC UA session of the process, as the process entry, the PLC
// handshake and the keep-alive use it.
//
// NewOpcuaClient builds the record: in test mode an empty one that touches
// nothing; otherwise it connects (retrying every 5 s for ever), starts the
// keep-alive task (a read of the server's current time every 25 s; a failed
// read ends the process with exit status 1) and returns the connected record.
// Close ends it at shutdown. MonitorNode subscribes to the value changes of
// one node (monitor_node.h has its steps).
//
// Connection losses are repaired inside Client (ua_client.h: new channel
// every reconnect_retry, session reactivated or recreated) and the
// subscriptions carried over by Monitor (node_monitor.h). The keep-alive
// read waits for a repair in progress up to its own request timeout (10 s)
// before it fails: a loss repaired within that time goes unnoticed, a longer
// one ends the process with the fatal line, for the supervisor to restart it.
//
// The record is written while it is built and only read afterwards; its
// operations may be called from any task at once.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_OPCUA_CLIENT_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_OPCUA_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "opcua/client/bounded_queue.h"
#include "opcua/client/context.h"
#include "opcua/client/data_change.h"
#include "opcua/client/keep_alive.h"
#include "opcua/client/node_io.h"
#include "opcua/client/node_monitor.h"
#include "opcua/client/subscription.h"
#include "opcua/client/ua_client.h"
#include "opcua/client/wait_group.h"
#include "opcua/encoding/types.h"

namespace fl::opcua {

// Room of MonitorChannel.
inline constexpr size_t kMonitorChannelSize = 16;

// The waits of NewOpcuaClient; tests shorten them.
struct OpcuaClientTimings {
  std::chrono::milliseconds connect_retry{5000};
  std::chrono::milliseconds keep_alive_interval = kKeepAliveInterval;
  std::chrono::milliseconds reconnect_retry{5000};
};

class OpcuaClient {
 public:
  // The empty record of test mode: every field null.
  OpcuaClient() = default;
  // Stops the keep-alive task. The session is closed by Close, or by the
  // destruction of the last owner of Client.
  ~OpcuaClient() = default;
  OpcuaClient(const OpcuaClient&) = delete;
  OpcuaClient& operator=(const OpcuaClient&) = delete;

  // The client: secure channel, session, and (with the subscription issue's
  // machinery) subscriptions and reconnection.
  std::shared_ptr<UaClient> Client;
  // Counter of running subscriptions; the handshake adds, cleanup takes off.
  std::shared_ptr<WaitGroup> Wg;
  // The node monitor for Client (handle counter, error handler).
  std::shared_ptr<NodeMonitor> Monitor;
  // A queue of data-change messages with room for kMonitorChannelSize;
  // nothing sends on it or reads it.
  std::shared_ptr<BoundedQueue<DataChangeMessage>> MonitorChannel;
  // Lifetime of the session's subscriptions: Context::Background().
  std::shared_ptr<opcua::Context> Context;

  // ReadNodeValues on Client (node_io.h); an error without a session.
  Result<std::vector<DataValue>> ReadValues(const std::vector<std::string>& node_ids);
  // WriteNodeValue on Client (node_io.h); 0x80000000 and an error without a
  // session.
  std::pair<uint32_t, Status> WriteValue(const std::string& node_id, const Variant& value);

  // Subscribes to the value changes of `node_id` and hands each one to
  // `callback` on the subscription's callback task, one at a time, in the
  // server's order. Logs "[MONITOR-START] #<n> node=<node_id>" and
  // "[MONITOR-STACK] #<n>\n<stack trace of the calling task>" (n = subSeq),
  // then runs startCallbackSub and blocks the calling task until Context
  // ends (never, in the service). The caller adds one to Wg beforehand. A
  // failed subscribe ends the process with status 1.
  void MonitorNode(const std::string& node_id, DataChangeCallback callback);

  // The shutdown close: stops the keep-alive task, then closes the session
  // (deleting its subscriptions), the secure channel and the connection. The
  // outcome is not reported. Nothing in test mode.
  void Close();

 private:
  friend std::unique_ptr<OpcuaClient> NewOpcuaClient(const std::string& uri,
                                                     const OpcuaClientTimings& timings);
  // The 25 s read of the server's current time on Client; a failure ends the
  // process (unless Close came first).
  void StartKeepAlive(std::chrono::milliseconds interval);

  std::unique_ptr<KeepAlive> keep_alive_;  // declared last: stopped first
};

// Reads GlobalConfigInstance (TestMode, OpcuaTlsEnabled). Blocks until the
// server at `uri` has accepted the session; never returns an error (failures
// are retried or end the process). Runs on the main task.
std::unique_ptr<OpcuaClient> NewOpcuaClient(const std::string& uri);
std::unique_ptr<OpcuaClient> NewOpcuaClient(const std::string& uri,
                                            const OpcuaClientTimings& timings);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_OPCUA_CLIENT_H_
