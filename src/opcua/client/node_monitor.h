// The node monitor of a session: what the data-change subscriptions of the
// session share. Made once per session by createMonitorSubscription, before
// the first connection attempt, and kept in OpcuaClient::Monitor.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_NODE_MONITOR_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_NODE_MONITOR_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "opcua/client/ua_client.h"

namespace fl::opcua {

// Thread-safe.
class NodeMonitor {
 public:
  explicit NodeMonitor(std::shared_ptr<UaClient> client) : client_(std::move(client)) {}

  const std::shared_ptr<UaClient>& client() const { return client_; }

  // The client handle of the next monitored item: the counter starts at 100
  // and is incremented before each use, so the first item gets 101; handles
  // keep counting across the subscriptions of the session.
  uint32_t NextHandle() { return ++last_handle_; }

  // The error handler of the subscriptions: logs "error: sub=<id> err=<text>"
  // at info level.
  void HandleError(uint32_t subscription_id, const Error& error) const;

 private:
  std::shared_ptr<UaClient> client_;
  std::atomic<uint32_t> last_handle_{100};
};

// A new node monitor for `client`, with the handle counter at 100.
std::shared_ptr<NodeMonitor> createMonitorSubscription(std::shared_ptr<UaClient> client);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_NODE_MONITOR_H_
