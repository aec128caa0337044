/*
 * Connects the subscription on the PLC's request status node to the feeding handshake. Start
 * subscribes through MonitorNodeLogged, whose wrapper logs a message and then passes it on. The
 * callback enters the gate, hands the message to the handshake method for its kind, and books the
 * next wake-up the handshake asks for. The handshake's own reads and writes go back through
 * ClientAccess to the same client, and its pauses go through the gate that Stop closes.
 */
#include "intake/plc_source.h"

#include <atomic>
#include <thread>

#include "common/strings.h"
#include "log/logger.h"
#include "log/stack_trace.h"
#include "opcua/client/opcua_client.h"
#include "opcua/client/subscription.h"
#include "opcua/client/value_text.h"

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

Status MonitorNodeLogged(opcua::OpcuaClient& client, const std::string& node_id,
                         opcua::DataChangeCallback callback) {
  // Numbers the calls across the whole process, starting at 1, so that the start line and the
  // stack line of one call can be matched even when calls overlap.
  static std::atomic<uint64_t> calls{0};
  const uint64_t n = calls.fetch_add(1) + 1;
  log::Log().Info(StrCat("[MONITOR-START] #", n, " node=", node_id));
  log::Log().Info(StrCat("[MONITOR-STACK] #", n, "\n", log::CallingThreadStack()));
  log::Log().Debug(StrCat("Starting callback-based subscription [", node_id, "]"));
  auto logged = [callback = std::move(callback)](opcua::Subscription& sub,
                                                 const opcua::DataChangeMessage& msg) {
    // An error message ends here: it is logged, but the callback never sees it, so it triggers no
    // look and moves no wake-up.
    if (msg.error) {
      log::Log().Warn(StrCat("[callback] sub=", sub.id(), " error=", msg.error->message()));
      return;
    }
    switch (msg.kind) {
      case opcua::DataChangeMessage::Kind::kResync:
        log::Log().Debug(StrCat("[callback] sub=", sub.id(), " node=", msg.node_id, " resync"));
        break;
      case opcua::DataChangeMessage::Kind::kWakeUp:
        break;
      case opcua::DataChangeMessage::Kind::kChange:
        log::Log().Debug(StrCat("[callback] sub=", sub.id(), " node=", msg.node_id,
                                " value=", opcua::ValueText(msg.value.value)));
        break;
    }
    callback(sub, msg);
  };
  return client.MonitorNode(node_id, std::move(logged));
}

// The handshake is built from nodes_ and *access_, so both members must be declared before it; the
// nodes parameter is already moved from by then. The pause lambda holds this, which ties the
// handshake to this object's address.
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
  return MonitorNodeLogged(
      client_, nodes_.request_status,
      [this](opcua::Subscription& sub, const opcua::DataChangeMessage& message) {
        // Once stopping, a 10 stays for the next start.
        if (!gate_.Enter()) return;
        // Set before the message is handled, because the handshake uses the interval to decide how
        // long a final 0 or 40 must stand before its looks end.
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
        // Read only after the handshake has run, since handling the message may set, move or clear
        // the next look. A nullopt means that only a notification or a resync brings the next one.
        sub.WakeUpAt(handshake_.NextLook());
        gate_.Leave();
      });
}

void PlcFeedingSource::Stop(const feeding::StopHurry& hurry) { gate_.Close(hurry); }

}  // namespace fl::intake
