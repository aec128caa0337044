// The PLC feeding handshake on the request status node (UInt16):
//
//   PLC writes 10 -> wait 500 ms, write 20, read the data block in one request,
//   check it -> wait 500 ms, delivery handler -> write 30, wait 100 ms, write 0;
//   any failure -> write 40, wait 1 s.
//
// One notification is handled at a time, on the subscription's callback task;
// notifications that arrive meanwhile wait in the subscription's queue.
#ifndef FEEDING_LOGGER_INTAKE_HANDSHAKE_H_
#define FEEDING_LOGGER_INTAKE_HANDSHAKE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/node_map.h"
#include "feeding/log_feeding.h"
#include "opcua/encoding/types.h"

namespace fl::intake {

// Request status values.
inline constexpr uint16_t kStatusIdle = 0;
inline constexpr uint16_t kStatusRequest = 10;
inline constexpr uint16_t kStatusTaken = 20;
inline constexpr uint16_t kStatusDelivered = 30;
inline constexpr uint16_t kStatusFailed = 40;

// What the handshake needs of the PLC session.
class PlcSession {
 public:
  virtual ~PlcSession() = default;
  virtual Result<std::vector<opcua::DataValue>> ReadValues(
      const std::vector<std::string>& node_ids) = 0;
  // The outcome is not looked at: failed writes are logged by the session.
  virtual void WriteValue(const std::string& node_id, const opcua::Variant& value) = 0;
};

// The node ids of one read, in request order: MaterialId, Amount,
// DestinationName, FeederName, then SourceName and LiquidVolume when set.
std::vector<std::string> ReadList(const config::LogFeedingNode& nodes);

// The callback side of the handshake, for one node map and handler.
class FeedingHandshake {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  // Told each answer given to the PLC (kStatusDelivered or kStatusFailed) on
  // the handshake's task, right after it was written; must not block.
  using AnswerObserver = std::function<void(uint16_t answer)>;
  // Whether a new feeding may still be taken (false once the service stops);
  // asked at the 10 and again right before the 20. Not asked: always.
  using TakingCheck = std::function<bool()>;

  FeedingHandshake(PlcSession& plc, config::LogFeedingNode nodes, feeding::FeedingHandler handler,
                   Sleep sleep, AnswerObserver on_answer = nullptr, TakingCheck taking = nullptr);

  // Handles one data-change notification of the request status; returns when
  // the handshake it started (if any) is over. A 10 that comes while no
  // feeding may be taken is left standing, with nothing written, for the next
  // start to take.
  void OnRequestStatus(const opcua::DataValue& value);

 private:
  // Reads and checks the data block; an error is the text to log at info.
  Result<feeding::LogFeeding> ReadFeeding();
  void Write(uint16_t status);
  // Writes an answer and tells the observer.
  void Answer(uint16_t answer);
  void Fail();

  PlcSession& plc_;
  const config::LogFeedingNode nodes_;
  const feeding::FeedingHandler handler_;
  const Sleep sleep_;
  const AnswerObserver on_answer_;
  const TakingCheck taking_;
};

}  // namespace fl::intake

#endif  // FEEDING_LOGGER_INTAKE_HANDSHAKE_H_
