// The PLC as a feeding source: the handshake on the request status node,
// driven by a data-change subscription of the OPC UA client.
#ifndef FEEDING_LOGGER_INTAKE_PLC_SOURCE_H_
#define FEEDING_LOGGER_INTAKE_PLC_SOURCE_H_

#include <memory>

#include "common/error.h"
#include "config/node_map.h"
#include "feeding/log_feeding.h"
#include "intake/handshake.h"

namespace fl::opcua {
class OpcuaClient;
}

namespace fl::intake {

// Made and owned by the process entry; `client` and `handler` must outlive it.
class PlcFeedingSource {
 public:
  PlcFeedingSource(opcua::OpcuaClient& client, config::LogFeedingNode nodes,
                   feeding::FeedingHandler handler,
                   FeedingHandshake::AnswerObserver on_answer = nullptr);
  PlcFeedingSource(const PlcFeedingSource&) = delete;
  PlcFeedingSource& operator=(const PlcFeedingSource&) = delete;
  ~PlcFeedingSource();

  // Writes 0 to the request status and subscribes to it; from then on every
  // notification runs the handshake on the subscription's callback task, one
  // at a time. Returns once subscribed; an error means the subscription could
  // not be made (the caller ends the process). Call once.
  Status Start();

 private:
  class ClientSession;

  const config::LogFeedingNode nodes_;
  opcua::OpcuaClient& client_;
  std::unique_ptr<ClientSession> session_;
  FeedingHandshake handshake_;
};

}  // namespace fl::intake

#endif  // FEEDING_LOGGER_INTAKE_PLC_SOURCE_H_
