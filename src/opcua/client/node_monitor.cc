/*
 * Logs subscription errors at info level without passing them on, and creates the shared
 * NodeMonitor that takes over the given client pointer.
 */
#include "opcua/client/node_monitor.h"

#include "common/strings.h"
#include "log/logger.h"

namespace fl::opcua {

void NodeMonitor::HandleError(uint32_t subscription_id, const Error& error) const {
  log::Log().Info(StrCat("error: sub=", subscription_id, " err=", error.message()));
}

std::shared_ptr<NodeMonitor> createMonitorSubscription(std::shared_ptr<UaClient> client) {
  return std::make_shared<NodeMonitor>(std::move(client));
}

}  // namespace fl::opcua
