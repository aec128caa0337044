// The data-change subscription of one node as OpcuaClient::MonitorNode makes
// it (opcua_client.h declares it; monitor_node.cc holds it with its log
// lines), and the stack trace of its "[MONITOR-STACK]" line.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_MONITOR_NODE_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_MONITOR_NODE_H_

#include <string>

namespace fl::opcua {

// A readable stack trace of the calling task: a header naming the task, then
// one line per frame with its demangled function name where the binary
// exports it (linked with -rdynamic), innermost first.
std::string CallingTaskStack();

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_MONITOR_NODE_H_
