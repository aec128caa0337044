// The backlog: the points waiting in the point buffer, sent to the cloud on a
// thread of its own, "backlog", started by Start and joined by Stop. It
// sleeps while there is nothing to send or to wait for: with no point
// waiting and none set aside it waits on its condition variable with no
// deadline, so that a gateway at rest has no wake-up. The pauses and bounds
// below are those of BackoffOptions (retry_backoff.h), at their defaults.
//
// Batches. A try sends, in one request, the first points of the buffer in
// key order, at most `batch limit` of them (kMaxBatchPoints at first). A
// batch the cloud takes is followed at once by the next, until the buffer is
// empty ("Point buffer empty again: <n> buffered points sent").
//
// The back-off. A request the cloud does not take waits for the retry
// back-off (near 30 s, growing to 5 min) before the next one; a success
// starts the back-off again from its beginning, and a new point that
// reaches the cloud makes the next try due at once.
//
// A narrow way. When the way to the cloud did not carry a request (upload.h:
// kUnavailable: no answer in time, a connection broken off, 502, 503, 504),
// the next batch holds half as many points, down to one. Once no such
// failure came for `regrow_after` (5 min), each full batch the cloud takes
// lets the next hold twice as many again. A slow link drains, in smaller
// batches.
//
// Refusals. An answer that judges the points (upload.h: kRefused) says that
// the cloud refuses at least one of them now, not that it always will: a bad
// deploy or a proxy's error page refuses everything for a while. The refused
// batch is halved and each half sent again, until every point of it is
// either taken or refused alone. A point refused alone waits in the buffer,
// out of the batches, and is tried again alone after its own back-off (30 s
// doubling to `refused_point_max`, 15 min). What the cloud said of it is kept
// in the store (a record "refused/<key>"), so that a restart neither forgets
// nor repeats it. The point is set aside (PointBuffer::SetAside, with a
// warning line "Buffered point <key> set aside: the cloud refuses it for good
// ...") only once the cloud has refused it alone at least
// `refusals_to_set_aside` (5) times over at least `refusal_lasts` (an hour),
// and has taken other points since it first refused a request that held it:
// a cloud that refuses everything sets nothing aside, and a clock that
// jumps, or days without the service, count for at most twice
// `refused_point_max` between two refusals.
//
// The pace. After a refused request the next request waits: for `pace`
// (near 20 s) when the cloud took points since the last request it did not
// take (a point of its own is refused, the others drain meanwhile, and the
// search for it sends at most a few requests a minute); else for the
// back-off, as for an outage (the cloud refuses everything). A failed
// request makes every request wait for the back-off.
//
// Set aside. An entry that does not decode as a point is set aside at once
// ("Buffered point <key> set aside: it does not decode as a point"). The
// points set aside are tried again on their own once `set_aside_retry` (a
// day) has passed since their last try, in batches halved like any refused
// one: the points the cloud takes are removed, the others stay aside for the
// next day. An entry set aside by an earlier version, without a note, is
// tried again at once. PutBackSetAside (`feeding-logger backlog --resend`)
// puts them all back among the waiting points, their refusals forgotten, and
// tries them at once.
//
// The sender is the only one that sends buffered points; the delivery
// handler sends only its new point, on another HttpClient, so a feeding's
// point never waits for a batch in flight, and no point is in two requests
// at once. Every request is sent once (http_client.h); every repeat is the
// sender's own and logged.
//
// Owned by the FeedingDelivery. Start, PointsBuffered, CloudTookPoints,
// PutBackSetAside and Figures may be called from any thread; Stop from the
// owner's, once, not from the callbacks.
#ifndef FEEDING_LOGGER_DELIVERY_BACKLOG_SENDER_H_
#define FEEDING_LOGGER_DELIVERY_BACKLOG_SENDER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/cloud_account.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/named_thread.h"
#include "common/time_text.h"
#include "delivery/backoff_options.h"
#include "net/http_client.h"
#include "point/data_point.h"
#include "store/buffer_slot.h"

namespace fl::delivery {

// The named records (point_buffer.h) in which the sender keeps what the
// cloud said of a waiting point: this prefix followed by the point's key.
inline constexpr char kRefusedRecordPrefix[] = "refused/";

// What the backlog looks like, for the service status.
struct BacklogFigures {
  size_t points_waiting = 0;
  std::optional<std::string> oldest_point;  // the `time` of the oldest waiting point
  std::optional<SystemTime> next_try;       // while a try waits for its time
  // Of the points waiting, those the cloud refused alone and that are tried
  // again alone.
  size_t points_refused = 0;
  size_t points_set_aside = 0;
  std::optional<std::string> oldest_set_aside;  // the `time` of the oldest one set aside
  std::string set_aside_why;                    // why the last one was set aside
  std::optional<SystemTime> set_aside_retry;    // when they are tried again on their own

  bool operator==(const BacklogFigures&) const = default;
};

// What the delivery reports as it goes, for the service status: the feeding
// handler (feeding_delivery.h) its new points, the backlog sender the rest.
// Each callback may be empty; they run on the thread that changed what they
// tell of and must not block or call back into the delivery.
struct DeliveryEvents {
  // Points reached the cloud at this time.
  std::function<void(SystemTime)> on_upload;
  // The backlog's figures changed (called with the sender's lock held, so in
  // order).
  std::function<void(const BacklogFigures&)> on_backlog;
  // Around each request of the backlog (the watchdog's sign of life of its
  // thread).
  std::function<void()> on_backlog_try_begin;
  std::function<void()> on_backlog_try_end;
};

class BacklogSender {
 public:
  // `http` and `buffer` are not owned and must outlive the sender; the
  // sender is `buffer`'s put-back handler while it lives. `seed` spreads the
  // pauses (tests pass a fixed one).
  BacklogSender(CloudAccount account, net::HttpClient* http, store::BufferSlot* buffer,
                BackoffOptions options, DeliveryEvents events, uint64_t seed);
  // Stop, without patience.
  ~BacklogSender();
  BacklogSender(const BacklogSender&) = delete;
  BacklogSender& operator=(const BacklogSender&) = delete;

  // Starts the thread (the first time) and reads the buffer's figures and,
  // when points wait, tries them at once; a first try that fails is logged
  // "Error sending queued points to Tarvo-API: <error>". At start, and again
  // when the buffer opens late.
  void Start() LOCKS_EXCLUDED(mu_);

  // The delivery handler put `points` into the buffer because their upload
  // failed: a try follows after the back-off, unless one is due sooner.
  void PointsBuffered(const std::vector<point::DataPoint>& points) LOCKS_EXCLUDED(mu_);

  // A new point reached the cloud: when points wait, the next try is due now
  // and the back-off starts again from its beginning.
  void CloudTookPoints() LOCKS_EXCLUDED(mu_);

  // Puts every set-aside point back among the points waiting, with what the
  // cloud said of it forgotten, and tries them at once (logged "Set-aside
  // points put back into the point buffer: <n>"). Errors: the buffer is not
  // open, or the store's.
  Result<store::PutBack> PutBackSetAside() LOCKS_EXCLUDED(mu_);

  BacklogFigures Figures() const LOCKS_EXCLUDED(mu_);

  // Starts no request after this. A request in progress may finish: when
  // that takes longer than `patience`, `hurry` is called once (the owner
  // cuts the cloud request short) and the wait goes on. Joins the thread.
  void Stop(std::chrono::milliseconds patience, const std::function<void()>& hurry)
      LOCKS_EXCLUDED(mu_);

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Points sent again together because the cloud refused a request that held
  // them: waiting points, or (aside) points set aside that are tried again.
  struct Group {
    std::vector<std::string> keys;
    bool aside = false;
    // `acceptances_` when the request that first held them was refused: the
    // cloud took other points since when it is lower than that count now.
    uint64_t refused_at = 0;
  };
  // What the cloud said of a waiting point it refused alone; kept in the
  // store as the record "refused/<key>".
  struct Refusals {
    int count = 0;
    SystemTime first{};
    SystemTime last{};
    std::chrono::milliseconds counted{0};  // the time over which they came, as counted
    bool others_taken = false;             // the cloud took other points since the first
    std::string why;                       // the last refusal's error
    SteadyTime next_try{};                 // not kept
  };
  enum class StepKind { kEnd, kBatch, kGroup, kRefusedPoint, kSetAside };
  struct Step {
    StepKind kind = StepKind::kEnd;
    bool first = false;  // the start-up send
  };
  // What the cloud made of one request.
  enum class Answer { kTaken, kRefused, kFailed, kStopped };

  // Makes a try of the waiting points due at `due` (or sooner, when one
  // already is) and wakes the thread.
  void ScheduleLocked(SteadyTime due) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void StartThreadLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // The thread: waits for the next step due and makes it, until the sender
  // stops.
  void Run() LOCKS_EXCLUDED(mu_);
  // Waits until a step is due and says which, sleeping while nothing is left
  // to send or to wait for; kEnd once the sender stops.
  Step WaitForStep() LOCKS_EXCLUDED(mu_);
  // The steps; each makes at most one request.
  void SendBatch(store::PointBuffer& buffer, bool first) LOCKS_EXCLUDED(mu_);
  void SendGroup(store::PointBuffer& buffer) LOCKS_EXCLUDED(mu_);
  void SendRefusedPoint(store::PointBuffer& buffer) LOCKS_EXCLUDED(mu_);
  void StartSetAsideRetry(store::PointBuffer& buffer) LOCKS_EXCLUDED(mu_);
  // Sends `batch` (read under the keys of `group`) and acts on the answer.
  void Send(store::PointBuffer& buffer, const store::BufferedBatch& batch, Group group,
            StepKind kind, bool first) LOCKS_EXCLUDED(mu_);
  // The cloud took `batch`: removes it from the buffer. False when that
  // failed (logged; the points are sent again).
  bool RemoveTaken(store::PointBuffer& buffer, const store::BufferedBatch& batch, bool aside,
                   bool first) LOCKS_EXCLUDED(mu_);
  // The cloud refused the point under `key` alone with `error`: counts it,
  // keeps it in the store, and sets the point aside once that is final.
  // `others_taken`: the cloud took other points since it first refused a
  // request that held this one.
  void CountRefusal(store::PointBuffer& buffer, const std::string& key,
                    const point::DataPoint& point, const Error& error, bool others_taken)
      LOCKS_EXCLUDED(mu_);
  // Sets the entry under `key` aside with a warning line saying `why` (the
  // note says `note_why`); false when the store refused (logged).
  bool SetAside(store::PointBuffer& buffer, const std::string& key, const std::string& why,
                const std::string& note_why) LOCKS_EXCLUDED(mu_);
  // The pause after a request the cloud did not take, and the gates it
  // closes; `refused`: the cloud judged it, else it failed.
  void AfterMissLocked(bool refused) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Reads the refusals kept in the store (once per sender), dropping those
  // of points no longer waiting.
  void LoadRefusals(store::PointBuffer& buffer);
  // Counts the buffer again (and finds its oldest point when `find_oldest`,
  // or when it is not known), sums up what is set aside and publishes the
  // figures. Reads every entry: at start, after a failed try and at the end
  // of a drain, not after every batch of a drain (which updates the counts
  // as it goes).
  void Refresh(store::PointBuffer& buffer, bool find_oldest) LOCKS_EXCLUDED(mu_);
  // Logs and publishes the time of the next request, when it lies ahead.
  void AnnounceLocked(std::optional<SteadyTime> next) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void PublishLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const CloudAccount account_;
  net::HttpClient* const http_;
  store::BufferSlot* const buffer_;
  const BackoffOptions options_;
  const DeliveryEvents events_;

  mutable Mutex mu_;
  CondVar wake_;
  Backoff backoff_ GUARDED_BY(mu_);
  BacklogFigures figures_ GUARDED_BY(mu_);
  // Batches of waiting points may be sent from `gate_` on; every other
  // request from the later of `gate_` and `refused_gate_`.
  SteadyTime gate_ GUARDED_BY(mu_);
  SteadyTime refused_gate_ GUARDED_BY(mu_);
  // Waiting points may be there that no group or refusal holds.
  bool batches_ GUARDED_BY(mu_) = false;
  // The cloud took points since the last request it did not take.
  bool taken_since_miss_ GUARDED_BY(mu_) = false;
  // The cloud took points since the thread last looked (for the refusals).
  bool cloud_took_ GUARDED_BY(mu_) = false;
  // Set-aside points were put back: tries of set-aside points are dropped.
  bool put_back_ GUARDED_BY(mu_) = false;
  bool first_try_ GUARDED_BY(mu_) = false;  // the next batch is the start-up send
  // Counts PointsBuffered calls: a read that found no batch ends the batches
  // only when none came since it began.
  uint64_t buffered_calls_ GUARDED_BY(mu_) = 0;
  // A point taken since the oldest was last found had its time.
  bool oldest_stale_ GUARDED_BY(mu_) = false;
  std::optional<SteadyTime> announced_ GUARDED_BY(mu_);  // the next try last logged
  // The thread waits with nothing to send or to wait for (or has not
  // started yet).
  bool idle_ GUARDED_BY(mu_) = true;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool thread_started_ GUARDED_BY(mu_) = false;
  bool thread_ended_ GUARDED_BY(mu_) = true;  // also before it started
  NamedThread thread_;

  // The backlog thread's own, touched by nobody else.
  bool loaded_ = false;
  std::map<std::string, Refusals> refused_;  // waiting points refused alone
  std::vector<Group> groups_;                // a stack: the next group is at the back
  std::set<std::string> in_groups_;          // the waiting points the groups hold
  size_t batch_limit_;
  std::optional<SteadyTime> narrowed_at_;  // the last failure that made batches smaller
  size_t sent_in_drain_ = 0;               // waiting points taken since the buffer was empty
  uint64_t acceptances_ = 0;               // requests of points the cloud took, new ones too
};

}  // namespace fl::delivery

#endif  // FEEDING_LOGGER_DELIVERY_BACKLOG_SENDER_H_
