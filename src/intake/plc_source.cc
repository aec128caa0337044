#include "intake/plc_source.h"

#include <thread>

#include "opcua/client/opcua_client.h"
#include "opcua/client/subscription.h"

namespace fl::intake {

// The session of the process's OPC UA client, as the handshake uses it.
class PlcFeedingSource::ClientAccess : public PlcAccess {
 public:
  explicit ClientAccess(opcua::OpcuaClient& client) : client_(client) {}
  Result<std::vector<opcua::DataValue>> ReadValues(const std::vector<std::string>& ids) override {
    return client_.ReadValues(ids);
  }
  Result<uint32_t> WriteValue(const std::string& id, const opcua::Variant& value) override {
    return client_.WriteValue(id, value);
  }

 private:
  opcua::OpcuaClient& client_;
};

PlcFeedingSource::PlcFeedingSource(opcua::OpcuaClient& client, config::LogFeedingNode nodes,
                                   feeding::FeedingHandler handler,
                                   feeding::FeedingJournal& journal,
                                   FeedingHandshake::AnswerObserver on_answer)
    : nodes_(std::move(nodes)),
      client_(client),
      access_(std::make_unique<ClientAccess>(client)),
      handshake_(*access_, nodes_, std::move(handler), journal,
                 HandshakeWaits{
                     .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                     .pause = [this](std::chrono::milliseconds d) { return gate_.Pause(d); }},
                 std::move(on_answer)) {}

PlcFeedingSource::~PlcFeedingSource() = default;

Status PlcFeedingSource::Start() {
  return client_.MonitorNode(nodes_.request_status, [this](opcua::Subscription& sub,
                                                          const opcua::DataChangeMessage& message) {
    // Once stopping, a 10 stays for the next start.
    if (!gate_.Enter()) return;
    handshake_.SetSamplingInterval(sub.sampling_interval());
    switch (message.kind) {
      case opcua::DataChangeMessage::Kind::kResync:
        handshake_.OnResync();
        break;
      case opcua::DataChangeMessage::Kind::kWakeUp:
        handshake_.OnLookDue();
        break;
      case opcua::DataChangeMessage::Kind::kChange:
        handshake_.OnRequestStatus(message.value);
        break;
    }
    sub.WakeUpAt(handshake_.NextLook());
    gate_.Leave();
  });
}

void PlcFeedingSource::Stop(const feeding::StopHurry& hurry) { gate_.Close(hurry); }

}  // namespace fl::intake
