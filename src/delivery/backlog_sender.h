// The backlog: the points waiting in the point buffer, sent to the cloud one
// batch (at most kMaxBatchPoints points) per request on a task of its own,
// "backlog", which runs only while points wait: with an empty buffer there is
// no task and no wake-up.
//
// A try that the cloud takes is followed at once by the next, until the
// buffer is empty ("Point buffer empty again: <n> buffered points sent"). A
// try that fails waits for the retry back-off (retry_backoff.h: near 30 s,
// growing to 5 min), which restarts from its beginning after a success; a
// new point that reaches the cloud makes the next try due at once. A batch
// the cloud refuses for good (upload.h: kRefused) is halved and each half
// sent again, until every point of it is either taken or, alone, refused:
// such a point is set aside in the store (PointBuffer::SetAside) with a
// warning line, and so is an entry that does not decode as a point.
//
// The sender is the only one that sends buffered points; the delivery
// handler sends only its new point, on another HttpClient, so a feeding's
// point never waits for a batch in flight, and no point is in two requests
// at once.
//
// Owned by the FeedingDelivery. Start, PointsBuffered, CloudTookPoints and
// Figures may be called from any task; Stop from the owner's, once.
#ifndef FEEDING_LOGGER_DELIVERY_BACKLOG_SENDER_H_
#define FEEDING_LOGGER_DELIVERY_BACKLOG_SENDER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cloud_account.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/time_text.h"
#include "delivery/buffer_slot.h"
#include "delivery/data_point.h"
#include "delivery/retry_backoff.h"
#include "net/http_client.h"

namespace fl::delivery {

// What the backlog looks like, for the service status.
struct BacklogFigures {
  size_t points_waiting = 0;
  std::optional<std::string> oldest_point;  // the `time` of the oldest waiting point
  std::optional<SystemTime> next_try;       // while a try waits for its back-off
  size_t points_set_aside = 0;

  bool operator==(const BacklogFigures&) const = default;
};

// Each callback may be empty; they run on the task that changed the backlog
// and must not block or call back into the sender.
struct BacklogEvents {
  // The figures changed (called with the sender's lock held, so in order).
  std::function<void(const BacklogFigures&)> on_figures;
  // A batch reached the cloud at this time.
  std::function<void(SystemTime)> on_upload;
  // Around each try (the watchdog's sign of life of the task).
  std::function<void()> on_try_begin;
  std::function<void()> on_try_end;
};

class BacklogSender {
 public:
  // `http` and `buffer` are not owned and must outlive the sender. `seed`
  // spreads the back-off (tests pass a fixed one).
  BacklogSender(CloudAccount account, net::HttpClient* http, BufferSlot* buffer,
                BackoffOptions backoff, BacklogEvents events, uint64_t seed);
  // Stop, without patience.
  ~BacklogSender();
  BacklogSender(const BacklogSender&) = delete;
  BacklogSender& operator=(const BacklogSender&) = delete;

  // Reads the buffer's figures and, when points wait, tries them at once; a
  // first try that fails is logged "Error sending queued points to
  // Tarvo-API: <error>". At start, and again when the buffer opens late.
  void Start() LOCKS_EXCLUDED(mu_);

  // The delivery handler put `points` into the buffer because their upload
  // failed: a try follows after the back-off, unless one is due sooner.
  void PointsBuffered(const std::vector<DataPoint>& points) LOCKS_EXCLUDED(mu_);

  // A new point reached the cloud: when points wait, the next try is due now
  // and the back-off starts again from its beginning.
  void CloudTookPoints() LOCKS_EXCLUDED(mu_);

  BacklogFigures Figures() const LOCKS_EXCLUDED(mu_);

  // Starts no try after this. A try in progress may finish: when that takes
  // longer than `patience`, `hurry` is called once (the owner cuts the cloud
  // request short) and the wait goes on. Joins the task.
  void Stop(std::chrono::milliseconds patience, const std::function<void()>& hurry)
      LOCKS_EXCLUDED(mu_);

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Makes a try due at `due` (or sooner, when one already is): starts the
  // task when none runs.
  void ScheduleLocked(SteadyTime due) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // What one try did.
  struct TryOutcome {
    Status status;             // the first error that is not a final refusal
    bool empty = true;         // the read found no entry
    size_t removed = 0;        // points taken by the cloud or set aside
    size_t set_aside = 0;      // of those, set aside
    bool held_oldest = false;  // a point taken had the oldest time known
  };

  // The task: waits for the due try, makes it, until the buffer is empty or
  // the sender stops.
  void Run() LOCKS_EXCLUDED(mu_);
  // One try: a batch read, sent (halved on a final refusal) and removed.
  TryOutcome TryOnce(PointBuffer& buffer) LOCKS_EXCLUDED(mu_);
  // Sends batch[begin, end), halving it on a final refusal.
  Status SendPart(PointBuffer& buffer, const BufferedBatch& batch, size_t begin, size_t end,
                  TryOutcome* outcome);
  // Sets the entry under `key` aside with a warning line saying `why`.
  void SetAside(PointBuffer& buffer, const std::string& key, const std::string& why,
                TryOutcome* outcome);
  // Counts the buffer again (and finds its oldest point when `find_oldest`,
  // or when it is not known) and publishes the figures. Reads every entry:
  // at start, after a failed try and at the end of a run, not after every
  // batch of a drain (which updates the counts as it goes).
  void Refresh(PointBuffer& buffer, bool find_oldest) LOCKS_EXCLUDED(mu_);
  void PublishLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const CloudAccount account_;
  net::HttpClient* const http_;
  BufferSlot* const buffer_;
  const BacklogEvents events_;

  mutable Mutex mu_;
  CondVar wake_;
  RetryBackoff backoff_ GUARDED_BY(mu_);
  BacklogFigures figures_ GUARDED_BY(mu_);
  std::optional<SteadyTime> due_ GUARDED_BY(mu_);  // the next try, while one is due
  bool first_try_ GUARDED_BY(mu_) = false;         // the next try is the start-up send
  // Counts PointsBuffered calls: a task that found the buffer empty ends
  // only when none came since its read.
  uint64_t buffered_calls_ GUARDED_BY(mu_) = 0;
  // A point taken since the oldest was last found had its time.
  bool oldest_stale_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread task_ GUARDED_BY(mu_);
};

}  // namespace fl::delivery

#endif  // FEEDING_LOGGER_DELIVERY_BACKLOG_SENDER_H_
