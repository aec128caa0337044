/*
 * Sets the request status to 0, then passes its data changes to a handshake whose reads and writes
 * use the same OPC UA client.
 */
#include "intake/plc_watch.h"

#include <thread>

#include "intake/handshake.h"
#include "opcua/client/opcua_client.h"

namespace fl::intake {
namespace {

// The session of the process's OPC UA client, as the handshake uses it.
class ClientSession : public PlcSession {
 public:
  explicit ClientSession(opcua::OpcuaClient& oc) : oc_(oc) {}
  Result<std::vector<opcua::DataValue>> ReadValues(const std::vector<std::string>& ids) override {
    return oc_.ReadValues(ids);
  }
  // The interface returns nothing here, so the result of the write ends at the cast and the
  // handshake does not learn of a refusal.
  void WriteValue(const std::string& id, const opcua::Variant& value) override {
    (void)oc_.WriteValue(id, value);
  }

 private:
  opcua::OpcuaClient& oc_;
};

}  // namespace

void RunPlcHandshake(opcua::OpcuaClient& oc, const config::LogFeedingNode& nodes,
                     const DeliveryHandler& handler) {
  oc.Wg->Add(1);
  ClientSession session(oc);
  // Comes before the subscription: in the other order this 0 could overwrite a 10 the handshake is
  // already acting on.
  session.WriteValue(nodes.RequestStatus, opcua::Variant(kStatusIdle));
  FeedingHandshake handshake(session, nodes, handler,
                             [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  oc.MonitorNode(nodes.RequestStatus, [&handshake](opcua::Subscription&, const opcua::DataChangeMessage& message) {
    handshake.OnRequestStatus(message.value);
  });
}

}  // namespace fl::intake
