// The PLC feeding handshake on the request status node: 10 from the PLC is
// answered with 20, the data block is read and checked, the delivery handler
// runs, and the PLC gets 30 then 0, or 40.
#ifndef FEEDING_LOGGER_INTAKE_HANDSHAKE_H_
#define FEEDING_LOGGER_INTAKE_HANDSHAKE_H_

#include "intake/log_feeding.h"

namespace fl::opcua {
class OpcuaClient;
}

namespace fl::intake {

// Runs on the delivery task: writes 0, subscribes to the request status and
// handles each notification on the subscription's callback task. Returns only
// if the subscription ends, which it does not while the process runs.
void RunPlcHandshake(opcua::OpcuaClient& oc, const DeliveryHandler& handler);

}  // namespace fl::intake

#endif  // FEEDING_LOGGER_INTAKE_HANDSHAKE_H_
