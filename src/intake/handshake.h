// The PLC feeding handshake on the request status node (UInt16):
//
//   PLC writes 10 -> wait 500 ms, read the request status: a Good 10 is
//   taken: write 20, read the data block in one request, check it, keep the
//   feeding in the journal -> wait 500 ms, delivery handler -> write 30,
//   wait 100 ms, write 0; a failed read of the block, invalid data or a
//   failed delivery -> write 40, wait 1 s.
//
// A notification is a reason to look at the PLC, not a feeding: the
// handshake acts on the request status it reads (a look). It looks when
// notified of a 10, at the start of the subscription and after every repair
// of the session (resync), and by itself (NextLook) whenever the status may
// stand where no notification would tell of its next change: after a look
// that could not read it, after a write the PLC refused, and at the end of
// each handshake. What a look reads:
//   10  a feeding to take, as above. A feeding still kept from before is
//       first delivered again as the same point, unless it was delivered or
//       answered in this run, and forgotten;
//   20  a feeding taken before (by a run that ended in the middle of its
//       handshake, or before a failure): finished with the kept feeding when
//       the journal has one (the same point again, same time and values),
//       otherwise from the data block; a kept feeding delivered in this run
//       only gets its answer 30 again;
//   30  the answer to a delivered feeding: the kept feeding is over, and the
//       0 follows (the last one may not have been written);
//   40  the answer to a failed one: the kept feeding is over; at the start
//       the 0 the last run did not write follows;
//   0 and anything else: nothing to do; a feeding still kept is delivered
//       again as the same point (unless delivered or answered in this run)
//       and forgotten.
// So a kept feeding is forgotten only once the PLC holds its answer (30 or
// 40 read back) or has moved on (0, 10), never on a refusal or a failed
// read, and never before its point was delivered or the PLC told it was
// not (40).
//
// A request that fails on the link (no session, a lost connection, no answer
// in time) or that the server refuses for a passing reason (IsPassingStatus:
// BadWaitingForInitialData after its restart, BadResourceUnavailable under
// load, ...) is made again after a pause that grows from 0.5 s to 5 s, so
// that a blink of the link or of the PLC neither loses nor doubles a
// feeding. Each answer (30, 40, 0) is written only where the request status
// still holds what it answers (20, or 30 for the 0), read just before, and so
// is a write made again: a write that was carried out although its answer
// was lost is not made twice, and a 10 the PLC set meanwhile (a feeding
// announced) is never overwritten. A final refusal (any other Bad status) of
//   the status read  leaves everything as it is, for the next look;
//   the block read   is answered 40;
//   the 20           leaves the feeding announced and untaken;
//   the 30, 40, 0    leaves the PLC where it is and the feeding kept;
// each is tried again by the next look. The looks the handshake makes by
// itself follow a pause that grows from 0.5 s to 30 s while the PLC stays
// where it is. After the last write of a handshake (the 0, or a 40) they go
// on until the status has stood at that value for the server's sampling
// interval of the node plus a margin: a server that samples the node slowly
// would otherwise see the PLC's next 10 as no change at all, if the PLC set
// it before the next sample.
//
// Once the service is stopping, nothing is tried again: a feeding taken and
// not answered stays at 20, with its journal entry, for the next start.
//
// One call at a time, on the subscription's callback thread.
#ifndef FEEDING_LOGGER_INTAKE_HANDSHAKE_H_
#define FEEDING_LOGGER_INTAKE_HANDSHAKE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/backoff.h"
#include "config/node_map.h"
#include "feeding/feeding_road.h"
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

// How the handshake waits and tells the time.
struct HandshakeWaits {
  using Clock = std::chrono::steady_clock;
  // Its fixed pauses (500 ms, 100 ms, 1 s).
  std::function<void(std::chrono::milliseconds)> sleep;
  // The pause before a request is made again: false, at once, when the
  // service is stopping (then nothing is tried again and no new feeding is
  // taken).
  std::function<bool(std::chrono::milliseconds)> pause;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// The callback side of the handshake, for one node map and handler.
class FeedingHandshake {
 public:
  using Clock = HandshakeWaits::Clock;
  // Told each answer the handshake wrote (kStatusDelivered or
  // kStatusFailed), with `refused` when the PLC refused the write; on the
  // handshake's thread; must not block.
  using AnswerObserver = std::function<void(uint16_t answer, bool refused)>;

  // `journal` must outlive the handshake.
  FeedingHandshake(PlcAccess& plc, config::LogFeedingNode nodes, feeding::FeedingHandler handler,
                   feeding::FeedingJournal& journal, HandshakeWaits waits,
                   AnswerObserver on_answer = nullptr);

  // A data-change notification of the request status: a 10 is a reason to
  // look (after 500 ms). Returns when the handshake it started, if any, is
  // over.
  void OnRequestStatus(const opcua::DataValue& value);
  // A resync of the subscription: at its start, and after each repair of
  // the session. The first look that reads the status is the start (30 and
  // 40 are followed by 0, the journal is read).
  void OnResync();
  // The look the handshake asked for with NextLook.
  void OnLookDue();
  // When the handshake wants to look again by itself (OnLookDue), if
  // nothing else makes it look before; nullopt: not before a notification.
  std::optional<Clock::time_point> NextLook() const { return next_look_; }

  // How often the server samples the request status (0: at each change).
  void SetSamplingInterval(std::chrono::milliseconds interval) { sampling_interval_ = interval; }

 private:
  // Why a look is made: a notified 10 (which has had its 500 ms already); a
  // resync or a look the handshake asked for; the look right after an
  // answer was written, which finds out whether the PLC holds it.
  enum class Occasion { kNotified, kLook, kFollowUp };
  // What became of a write: the PLC holds the value; refused it for good (a
  // final Bad status, logged by the session); not written because the
  // status no longer holds `over` or could not be read; not written because
  // the service is stopping.
  enum class Written { kDone, kRefused, kMovedOn, kStopped };

  void Look(Occasion occasion);
  // The request status is 10; `start`: found by the first look of the run
  // that could read the status.
  void TakeAnnounced(Occasion occasion, bool start);
  // The request status is 20.
  void FinishTaken(Occasion occasion, bool start);
  // Reads and checks the data block (unless `kept`), delivers and answers.
  void Finish(std::optional<feeding::TakenFeeding> kept);
  // The delivered feeding's 30, then the look that finds it held.
  void AnswerDelivered();
  // Answers 40, waits 1 s and looks whether the PLC holds it.
  void Fail();
  // After the write of `answer`: held, the look that finds it held (the
  // feeding over); refused or moved on, a later look.
  void FollowAnswer(uint16_t answer, Written written);
  // Logs that a stop leaves the announced 10 for the next start.
  void LeaveAnnounced();
  // Writes `status` where the request status holds `over`, reading it
  // first when `look_first` (see the header comment).
  Written Write(uint16_t status, uint16_t over, bool look_first);
  // Writes an answer over the 20 and tells the observer.
  Written Answer(uint16_t answer);
  // After the status was found left behind by the PLC (0, 10): a kept
  // feeding not delivered in this run is delivered again as the same point;
  // then it is forgotten.
  void DeliverLeftOver();
  void ForgetKept();
  // We wrote `status` (0 or 40) to end a handshake: a look follows soon.
  void Wrote(uint16_t status);
  // The status stands at `status` with nothing to do: the looks end once it
  // has stood there for the sampling interval after our last write of it.
  void Settle(uint16_t status);
  // Looks again after the growing pause; `warning` (when not empty) is
  // logged as a warning once, and at debug level while it repeats.
  void LookLater(const std::string& warning = "");
  bool stopping() { return !waits_.pause(std::chrono::milliseconds(0)); }

  // The request status, as a Good UInt16.
  Result<uint16_t> ReadStatus();
  // The data block as a record; an error is the text to log at info.
  Result<feeding::LogFeeding> ReadFeeding();
  // The pause before a request is made again: 0.5 s, doubling up to 5 s.
  static Backoff RetryPause();
  // Runs `attempt` until it succeeds or fails with an error that is neither
  // a link failure nor a passing refusal, pausing between attempts (and
  // before the first one when `pause_first`) as `pause` says (a fresh one
  // when null); nothing once the service stops.
  template <typename T>
  std::optional<Result<T>> Retrying(const std::function<Result<T>()>& attempt,
                                    Backoff* pause = nullptr, bool pause_first = false);

  PlcAccess& plc_;
  const config::LogFeedingNode nodes_;
  const feeding::FeedingHandler handler_;
  feeding::FeedingJournal& journal_;
  const HandshakeWaits waits_;
  const AnswerObserver on_answer_;
  std::chrono::milliseconds sampling_interval_{0};

  bool start_pending_ = true;  // no look has read the status yet
  // The feeding taken and not yet answered, as the journal keeps it,
  // whether its point was delivered in this run, and whether its answer (30
  // or 40) was written in this run (then the PLC moving on is no reason to
  // send it again).
  std::optional<feeding::TakenFeeding> kept_;
  bool kept_delivered_ = false;
  bool kept_answered_ = false;
  // Our last write that ended a handshake (0 or 40) and when it was made.
  struct Settling {
    uint16_t status;
    Clock::time_point since;
  };
  std::optional<Settling> settling_;
  std::optional<Clock::time_point> next_look_;
  Backoff look_pause_;  // between the looks made by itself: 0.5 s, doubling up to 30 s
  std::string last_warning_;
};

}  // namespace fl::intake

#endif  // FEEDING_LOGGER_INTAKE_HANDSHAKE_H_
