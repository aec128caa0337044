// The PLC as a feeding source: the handshake on the request status node,
// driven by a data-change subscription of the OPC UA client.
#ifndef FEEDING_LOGGER_INTAKE_PLC_SOURCE_H_
#define FEEDING_LOGGER_INTAKE_PLC_SOURCE_H_

#include <memory>

#include "common/error.h"
#include "config/node_map.h"
#include "feeding/feeding_road.h"
#include "feeding/log_feeding.h"
#include "feeding/taken_feeding.h"
#include "intake/feeding_gate.h"
#include "intake/handshake.h"
#include "opcua/client/data_change.h"

namespace fl::opcua {
class OpcuaClient;
}

namespace fl::intake {

// OpcuaClient::MonitorNode with the service's lines: logs "[MONITOR-START]
// #<n> node=<node_id>" and "[MONITOR-STACK] #<n>\n<stack trace of the
// calling thread>" (n counts the calls of the process, from 1), then
// "Starting callback-based subscription [<node_id>]" (debug). A message with
// an error is logged as a warning "[callback] sub=<id> error=<text>" and not
// passed on; a value is logged at debug level "[callback] sub=<id>
// node=<node> value=<value>" ("<nil>" for no value) and passed on; a resync
// is logged at debug level "[callback] sub=<id> node=<node> resync" and
// passed on; a wake-up is passed on unlogged.
Status MonitorNodeLogged(opcua::OpcuaClient& client, const std::string& node_id,
                         opcua::DataChangeCallback callback);

// Made and owned by the service; `client`, `handler` and `journal` must
// outlive it. The handshake runs on the subscription's callback thread, which
// belongs to `client`: Stop before the client is closed.
class PlcFeedingSource : public feeding::FeedingSource {
 public:
  PlcFeedingSource(opcua::OpcuaClient& client, config::LogFeedingNode nodes,
                   feeding::FeedingHandler handler, feeding::FeedingJournal& journal,
                   FeedingHandshake::AnswerObserver on_answer = nullptr);
  PlcFeedingSource(const PlcFeedingSource&) = delete;
  PlcFeedingSource& operator=(const PlcFeedingSource&) = delete;
  ~PlcFeedingSource() override;

  // Subscribes to the request status; from then on the handshake runs on
  // the subscription's callback thread, one notification at a time, starting
  // with a look at the request status as the last run left it (handshake.h),
  // and the looks the handshake asks for come as the subscription's
  // wake-ups. An error means the subscription could not be made.
  Status Start() override;

  void Stop(const feeding::StopHurry& hurry) override;

 private:
  class ClientAccess;

  const config::LogFeedingNode nodes_;
  opcua::OpcuaClient& client_;
  std::unique_ptr<ClientAccess> access_;
  FeedingGate gate_;
  FeedingHandshake handshake_;
};

}  // namespace fl::intake

#endif  // FEEDING_LOGGER_INTAKE_PLC_SOURCE_H_
