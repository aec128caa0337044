// The node checks of the commissioning report, on a connected client: every
// node of the node map exists and holds the OPC UA type the handshake needs
// (UInt16 request status, Int16 material id, Int32 amount and liquid volume,
// String names); the request status is writable by our user, judged from its
// AccessLevel and UserAccessLevel attributes (nothing is written); and its
// present value is shown. One line "node <field>" per node; optional nodes
// that are not configured pass as "not configured".
#ifndef FEEDING_LOGGER_CHECK_CHECK_PLC_NODES_H_
#define FEEDING_LOGGER_CHECK_CHECK_PLC_NODES_H_

#include "check/check_report.h"
#include "config/node_map.h"
#include "opcua/client/opcua_client.h"

namespace fl::check {

void CheckPlcNodes(opcua::OpcuaClient& plc, const config::LogFeedingNode& nodes,
                   CheckReport* report);

}  // namespace fl::check

#endif  // FEEDING_LOGGER_CHECK_CHECK_PLC_NODES_H_
