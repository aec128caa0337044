// OpcuaClient::MonitorNode: the data-change subscription of one node, with
// its log lines.
#include <atomic>
#include <string>
#include <vector>

#include "common/strings.h"
#include "log/logger.h"
#include "log/stack_trace.h"
#include "opcua/client/client_identity.h"
#include "opcua/client/opcua_client.h"
#include "opcua/client/value_text.h"

namespace fl::opcua {
namespace {

// "[a b]": the elements in square brackets, separated by single spaces.
std::string ListText(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : " ") + items[i];
  return text + "]";
}

}  // namespace

Status OpcuaClient::MonitorNode(const std::string& node_id, DataChangeCallback callback) {
  static std::atomic<uint64_t> calls{0};
  // fetch_add returns the count before this call, so the first call gets 1; the atomic keeps the
  // numbers distinct when tasks call at once.
  const uint64_t n = calls.fetch_add(1) + 1;
  log::Log().Info(StrCat("[MONITOR-START] #", n, " node=", node_id));
  log::Log().Info(StrCat("[MONITOR-STACK] #", n, "\n", log::CallingTaskStack()));
  const std::vector<std::string> nodes = {node_id};
  log::Log().Debug(StrCat("Starting callback-based subscription ", ListText(nodes)));
  SubscriptionParameters parameters;
  parameters.interval = kSubscriptionInterval;
  // Wraps the caller's callback, which is moved in and so lives as long as this lambda. The log
  // line comes before the callback runs, so a value is logged even when the callback stalls.
  auto logged = [callback = std::move(callback)](Subscription& sub, const DataChangeMessage& msg) {
    // Errors stop here: the caller's callback does not see them.
    if (msg.error) {
      log::Log().Warn(StrCat("[callback] sub=", sub.id(), " error=", msg.error->message()));
      return;
    }
    log::Log().Debug(StrCat("[callback] sub=", sub.id(), " node=", msg.node_id,
                            " value=", ValueText(msg.value.value)));
    callback(sub, msg);
  };
  // Only the outcome goes back; the caller gets no handle to the subscription.
  return monitor_->Subscribe(parameters, std::move(logged), nodes).status();
}

}  // namespace fl::opcua
