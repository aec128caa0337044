// The feeding watcher: produces LogFeeding records and hands each one to the
// delivery handler, from a random generator in test mode or from the PLC
// handshake otherwise.
#ifndef FEEDING_LOGGER_INTAKE_WATCHER_H_
#define FEEDING_LOGGER_INTAKE_WATCHER_H_

#include "intake/log_feeding.h"

namespace fl::opcua {
class OpcuaClient;
}

namespace fl::intake {

// One per process, made by the process entry. `oc` is the shared OPC UA client
// (the empty record in test mode, never used there).
class SubstrateDeliveryStore {
 public:
  explicit SubstrateDeliveryStore(opcua::OpcuaClient* oc) : oc_(oc) {}

  // Runs on the delivery task and holds it until the process ends: the
  // test-mode generator, or the PLC handshake. Reads TestMode once at its start.
  void WatchLogFeeding(DeliveryHandler handler);

 private:
  opcua::OpcuaClient* oc_;
};

}  // namespace fl::intake

#endif  // FEEDING_LOGGER_INTAKE_WATCHER_H_
