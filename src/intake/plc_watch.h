// The PLC side of the feeding watcher.
#ifndef FEEDING_LOGGER_INTAKE_PLC_WATCH_H_
#define FEEDING_LOGGER_INTAKE_PLC_WATCH_H_

#include "config/node_map.h"
#include "intake/log_feeding.h"

namespace fl::opcua {
class OpcuaClient;
}

namespace fl::intake {

// Runs on the delivery task: counts itself in the client's wait group, writes
// 0 to the request status, subscribes to it and hands each notification to a
// FeedingHandshake on the subscription's callback task. Returns only if the
// subscription ends, which it does not while the process runs.
void RunPlcHandshake(opcua::OpcuaClient& oc, const config::LogFeedingNode& nodes,
                     const DeliveryHandler& handler);

}  // namespace fl::intake

#endif  // FEEDING_LOGGER_INTAKE_PLC_WATCH_H_
