#include "intake/plc_watch.h"

#include <unistd.h>

#include "log/logger.h"

namespace fl::intake {

void RunPlcHandshake(opcua::OpcuaClient&, const config::LogFeedingNode&, const DeliveryHandler&) {
  log::Log().Error("PLC handshake is not available in this build; set test_mode to run without a PLC");
  while (true) ::pause();
}

}  // namespace fl::intake
