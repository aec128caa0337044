#include "intake/plc_source.h"

#include <thread>

#include "opcua/client/opcua_client.h"

namespace fl::intake {

// The session of the process's OPC UA client, as the handshake uses it.
class PlcFeedingSource::ClientSession : public PlcSession {
 public:
  explicit ClientSession(opcua::OpcuaClient& client) : client_(client) {}
  Result<std::vector<opcua::DataValue>> ReadValues(const std::vector<std::string>& ids) override {
    return client_.ReadValues(ids);
  }
  void WriteValue(const std::string& id, const opcua::Variant& value) override {
    (void)client_.WriteValue(id, value);
  }

 private:
  opcua::OpcuaClient& client_;
};

PlcFeedingSource::PlcFeedingSource(opcua::OpcuaClient& client, config::LogFeedingNode nodes,
                                   feeding::FeedingHandler handler,
                                   FeedingHandshake::AnswerObserver on_answer)
    : nodes_(std::move(nodes)),
      client_(client),
      session_(std::make_unique<ClientSession>(client)),
      handshake_(
          *session_, nodes_, std::move(handler),
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
          std::move(on_answer)) {}

PlcFeedingSource::~PlcFeedingSource() = default;

Status PlcFeedingSource::Start() {
  session_->WriteValue(nodes_.RequestStatus, opcua::Variant(kStatusIdle));
  return client_.MonitorNode(nodes_.RequestStatus,
                             [this](opcua::Subscription&, const opcua::DataChangeMessage& message) {
                               handshake_.OnRequestStatus(message.value);
                             });
}

}  // namespace fl::intake
