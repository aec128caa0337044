#include "intake/plc_source.h"

#include <thread>

#include "log/logger.h"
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
          std::move(on_answer), [this] { return gate_.open(); }) {}

PlcFeedingSource::~PlcFeedingSource() = default;

void PlcFeedingSource::ClearRequestStatus() {
  Result<std::vector<opcua::DataValue>> read = session_->ReadValues({nodes_.RequestStatus});
  if (read.ok() && read->size() == 1) {
    const uint16_t* status = read->front().value.get_if<uint16_t>();
    if (status != nullptr && *status == kStatusRequest) {
      log::Log().Info(
          "Request status is 10 at start: taking the feeding announced while the service was "
          "stopped");
      return;
    }
  }
  session_->WriteValue(nodes_.RequestStatus, opcua::Variant(kStatusIdle));
}

Status PlcFeedingSource::Start() {
  ClearRequestStatus();
  return client_.MonitorNode(nodes_.RequestStatus,
                             [this](opcua::Subscription&, const opcua::DataChangeMessage& message) {
                               // Once stopping, a 10 stays for the next start.
                               if (!gate_.Enter()) return;
                               handshake_.OnRequestStatus(message.value);
                               gate_.Leave();
                             });
}

void PlcFeedingSource::Stop(std::chrono::milliseconds patience,
                            const std::function<void()>& hurry) {
  gate_.Close(patience, hurry);
}

}  // namespace fl::intake
