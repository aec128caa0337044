// The PLC feeding handshake on the request status node (UInt16):
//
//   PLC writes 10 -> wait 500 ms, read the request status: a Good 10 is
//   taken: write 20, read the data block in one request, check it, keep the
//   feeding in the journal -> wait 500 ms, delivery handler -> write 30,
//   wait 100 ms, write 0; a failed read of the block, invalid data or a
//   failed delivery -> write 40, wait 1 s.
//
// A notification is a reason to look at the PLC, not a feeding: the
// handshake acts on the request status it reads. It also looks at the start
// of the subscription and after every repair of the session (resync), when
// a change may have come without a notification. What it reads then:
//   10  a feeding to take, as above;
//   20  a feeding taken before (by a run that ended in the middle of its
//       handshake, or before the connection was lost): finished with the
//       kept feeding when the journal has one (the same point again, same
//       time and values), otherwise from the data block;
//   30, 40 at the start: followed by the 0 the last run did not write;
//   anything else: nothing to do.
//
// A request that fails on the link (no session, a lost connection, no
// answer in time) is made again when the PLC answers again, after a pause
// that grows from 0.5 s to 5 s, so that a blink of the link neither loses
// nor doubles a feeding. Each answer (30, 40, 0) is written only where the
// request status still holds what it answers (20, or 30 for the 0), read
// just before, and so is a write made again: a write that was carried out
// although its answer was lost is not made twice, and a 10 the PLC set
// meanwhile (a feeding announced) is never overwritten. A write the PLC
// refuses (a Bad status) is logged by the session and not repeated: a
// refused 20 leaves the feeding announced and untaken (it cannot be
// answered), a refused 30 is not followed by the 0. Once the service is
// stopping, nothing is tried again: a feeding taken and not answered stays
// at 20, with its journal entry, for the next start.
//
// One call at a time, on the subscription's callback task.
#ifndef FEEDING_LOGGER_INTAKE_HANDSHAKE_H_
#define FEEDING_LOGGER_INTAKE_HANDSHAKE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/node_map.h"
#include "feeding/log_feeding.h"
#include "feeding/taken_feeding.h"
#include "opcua/encoding/types.h"

namespace fl::intake {

// Request status values.
inline constexpr uint16_t kStatusIdle = 0;
inline constexpr uint16_t kStatusRequest = 10;
inline constexpr uint16_t kStatusTaken = 20;
inline constexpr uint16_t kStatusDelivered = 30;
inline constexpr uint16_t kStatusFailed = 40;

// What the handshake needs of the PLC: reads and writes of its nodes.
class PlcAccess {
 public:
  virtual ~PlcAccess() = default;
  virtual Result<std::vector<opcua::DataValue>> ReadValues(
      const std::vector<std::string>& node_ids) = 0;
  // The status the PLC answered for the write, or the error of a request
  // that got no such answer. Failures are logged by the session.
  virtual Result<uint32_t> WriteValue(const std::string& node_id, const opcua::Variant& value) = 0;
};

// The node ids of one read, in request order: MaterialId, Amount,
// DestinationName, FeederName, then SourceName and LiquidVolume when set.
std::vector<std::string> ReadList(const config::LogFeedingNode& nodes);

// How the handshake waits.
struct HandshakeWaits {
  // Its fixed pauses (500 ms, 100 ms, 1 s).
  std::function<void(std::chrono::milliseconds)> sleep;
  // The pause before a request is made again: false, at once, when the
  // service is stopping (then nothing is tried again and no new feeding is
  // taken).
  std::function<bool(std::chrono::milliseconds)> pause;
};

// The callback side of the handshake, for one node map and handler.
class FeedingHandshake {
 public:
  // Told each answer the handshake wrote (kStatusDelivered or
  // kStatusFailed), with `refused` when the PLC refused the write; on the
  // handshake's task; must not block.
  using AnswerObserver = std::function<void(uint16_t answer, bool refused)>;

  // `journal` must outlive the handshake.
  FeedingHandshake(PlcAccess& plc, config::LogFeedingNode nodes, feeding::FeedingHandler handler,
                   feeding::FeedingJournal& journal, HandshakeWaits waits,
                   AnswerObserver on_answer = nullptr);

  // A data-change notification of the request status: a 10 is a reason to
  // look (after 500 ms). Returns when the handshake it started, if any, is
  // over.
  void OnRequestStatus(const opcua::DataValue& value);
  // A resync of the subscription: the first one is the start (30 and 40
  // are followed by 0; a status that cannot be read is read again until it
  // can), later ones follow repairs of the session.
  void OnResync();

 private:
  enum class Occasion { kStart, kChange, kRepair };
  // What became of a write: the PLC holds the value; refused it (a Bad
  // status, logged by the session); no longer holds `over` (not written);
  // not written because the service is stopping.
  enum class Written { kDone, kRefused, kMovedOn, kStopped };

  void Look(Occasion occasion);
  void Take();
  // Reads and checks the data block (unless `kept`), delivers and answers.
  void Finish(std::optional<feeding::TakenFeeding> kept);
  // Writes `status` where the request status holds `over`, reading it
  // first when `look_first` (see the header comment).
  Written Write(uint16_t status, uint16_t over, bool look_first);
  // Writes an answer over the 20 and tells the observer.
  Written Answer(uint16_t answer);
  // Answers 40 and waits 1 s.
  Written Fail();
  void Forget();
  bool stopping() { return !waits_.pause(std::chrono::milliseconds(0)); }

  // The request status, as a Good UInt16.
  Result<uint16_t> ReadStatus();
  // The data block as a record; an error is the text to log at info.
  Result<feeding::LogFeeding> ReadFeeding();
  // Runs `attempt` until it succeeds or fails with an error `again` does
  // not accept, pausing between attempts (and before the first one when
  // `pause_first`); nothing once the service stops.
  template <typename T>
  std::optional<Result<T>> Retrying(const std::function<Result<T>()>& attempt,
                                    const std::function<bool(const Error&)>& again,
                                    bool pause_first = false);

  PlcAccess& plc_;
  const config::LogFeedingNode nodes_;
  const feeding::FeedingHandler handler_;
  feeding::FeedingJournal& journal_;
  const HandshakeWaits waits_;
  const AnswerObserver on_answer_;
  bool started_ = false;
  // Whether the journal may hold a feeding (kept, or found at the start).
  bool journal_used_ = true;
};

}  // namespace fl::intake

#endif  // FEEDING_LOGGER_INTAKE_HANDSHAKE_H_
