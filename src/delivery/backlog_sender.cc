/*
 * Sends buffered points to the cloud from one thread, which asks WaitForStep for the next due step
 * and makes it. The steps that send read their points from the store and end in Send, where the
 * answer decides what follows: deletion, halving, a counted refusal or smaller batches. Other
 * threads change flags, gates and figures under `mu_` and wake the thread. The refusal map, the
 * group stack and the batch limit need no lock because they belong to the backlog thread. Store
 * calls and requests run with `mu_` released. Points leave the store after the cloud has taken
 * them, so a crash in between repeats them instead of losing them.
 */
#include "delivery/backlog_sender.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/strings.h"
#include "delivery/upload.h"
#include "log/logger.h"
#include "point/point_text.h"

namespace fl::delivery {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// The notes of set-aside entries.
constexpr char kDoesNotDecode[] = "does not decode as a point";
constexpr char kRefusedByTheCloud[] = "refused by the cloud";

// The least `time` among points.
std::string LeastTime(const std::vector<point::DataPoint>& points) {
  // Needs at least one point; the callers rule out an empty list. Times are compared as text,
  // which orders them by time as long as they share one format.
  std::string least = points.front().time;
  for (const point::DataPoint& p : points) least = std::min(least, p.time);
  return least;
}

// "42 s", rounded.
std::string Seconds(steady_clock::duration d) {
  // The cast truncates, so half a second is added first: 29.4 s gives "29 s" and 29.6 s gives "30
  // s".
  return StrCat(std::chrono::duration_cast<std::chrono::seconds>(d + milliseconds(500)).count(),
                " s");
}

// Splits `group` into two halves and pushes them on `groups`, the first half
// on top.
template <typename Group>
void PushHalves(Group group, std::vector<Group>* groups) {
  // Needs two keys or more, since a single key would give an empty first half and the same group
  // again. Five keys split into two and three.
  const size_t middle = group.keys.size() / 2;
  // Copied out before the resize below drops these keys. Both halves keep `refused_at`, so
  // acceptances are counted from the first refused request that held the points.
  Group second{{group.keys.begin() + middle, group.keys.end()}, group.aside, group.refused_at};
  group.keys.resize(middle);
  groups->push_back(std::move(second));
  groups->push_back(std::move(group));
}

}  // namespace

BacklogSender::BacklogSender(CloudAccount account, net::HttpClient* http, store::BufferSlot* buffer,
                             BackoffOptions options, DeliveryEvents events, uint64_t seed)
    : account_(std::move(account)),
      http_(http),
      buffer_(buffer),
      options_(options),
      events_(std::move(events)),
      backoff_(BacklogBackoff(options, seed)),
      gate_(steady_clock::now()),
      refused_gate_(gate_),
      batch_limit_(store::kMaxBatchPoints) {
  // Registered last, when every member is set, because a put-back may come from another thread
  // from here on.
  buffer_->SetPutBackHandler(this, [this] { return PutBackSetAside(); });
}

// The handler is cleared before the thread is stopped. The empty `hurry` cuts nothing short, so
// destruction can last as long as the request in flight.
BacklogSender::~BacklogSender() {
  buffer_->ClearPutBackHandler(this);
  Stop(milliseconds(0), {});
}

void BacklogSender::Start() {
  {
    // The lock ends with this block because Refresh takes `mu_` itself.
    MutexLock lock(&mu_);
    StartThreadLocked();
  }
  store::PointBuffer* buffer = buffer_->buffer();
  if (buffer == nullptr) return;
  Refresh(*buffer, /*find_oldest=*/true);
  MutexLock lock(&mu_);
  // With nothing waiting and no retry ahead the thread is left asleep. With set-aside points alone
  // it is woken, but `batches_` stays false: it then works out for itself when their retry is due.
  if (figures_.points_waiting == 0 && !figures_.set_aside_retry.has_value()) return;
  if (figures_.points_waiting > 0) {
    first_try_ = true;
    batches_ = true;
  }
  ScheduleLocked(steady_clock::now());
}

void BacklogSender::PointsBuffered(const std::vector<point::DataPoint>& points) {
  store::PointBuffer* buffer = buffer_->buffer();
  if (buffer == nullptr || points.empty()) return;
  // Counted before the lock is taken, so that a slow store does not hold up the other users of
  // `mu_`.
  const size_t waiting = buffer->CountPoints();
  const std::string least = LeastTime(points);
  MutexLock lock(&mu_);
  // Tells a batch read now in progress that its empty result may be out of date; see the
  // comparison in SendBatch.
  ++buffered_calls_;
  batches_ = true;
  figures_.points_waiting = waiting;
  if (!figures_.oldest_point.has_value() || least < *figures_.oldest_point) {
    figures_.oldest_point = least;
  }
  PublishLocked();
  // A thread at work tries them with its next batch, or after its back-off.
  if (!idle_) {
    // The gate stays as it is. The thread looks again, finds `batches_` set and waits for the gate
    // if it is closed.
    wake_.SignalAll();
  } else {
    ScheduleLocked(steady_clock::now() + backoff_.Next());
  }
}

void BacklogSender::CloudTookPoints() {
  MutexLock lock(&mu_);
  // A thread that is not idle must still hear of the acceptance, even with no point waiting,
  // because it may be timing other work.
  if (figures_.points_waiting == 0 && idle_) return;
  backoff_.Reset();
  taken_since_miss_ = true;
  cloud_took_ = true;
  // For a thread already awake this opens `gate_` alone. `refused_gate_` keeps its time, so new
  // points reaching the cloud do not speed up the search for refused ones.
  ScheduleLocked(steady_clock::now());
}

Result<store::PutBack> BacklogSender::PutBackSetAside() {
  store::PointBuffer* buffer = buffer_->buffer();
  if (buffer == nullptr) return Error(StrCat("point buffer ", buffer_->dir(), " is not open"));
  FL_ASSIGN_OR_RETURN(store::PutBack put, buffer->PutBackSetAside(kRefusedRecordPrefix));
  log::Log().Info(StrCat("Set-aside points put back into the point buffer: ", put.points,
                         put.undecodable > 0 ? StrCat("; ", put.undecodable,
                                                      " entries that do not decode as points "
                                                      "stay aside")
                                             : std::string()));
  // Comes before the lock, which Refresh takes itself, and before the scheduling, so that the
  // figures already count the points put back.
  Refresh(*buffer, /*find_oldest=*/true);
  MutexLock lock(&mu_);
  if (put.points > 0) {
    // The thread owns `groups_`, so it is asked by this flag to drop its set-aside groups, whose
    // points are now among the waiting ones.
    put_back_ = true;
    batches_ = true;
    backoff_.Reset();
    ScheduleLocked(steady_clock::now());
  }
  return put;
}

BacklogFigures BacklogSender::Figures() const {
  MutexLock lock(&mu_);
  return figures_;
}

void BacklogSender::Stop(milliseconds patience, const std::function<void()>& hurry) {
  bool ended;
  {
    MutexLock lock(&mu_);
    // From here on ScheduleLocked and StartThreadLocked do nothing, so no thread can start behind
    // the wait below.
    stopping_ = true;
    wake_.SignalAll();
    ended = wake_.WaitFor(&mu_, patience,
                          [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return thread_ended_; });
  }
  // Called without `mu_`, which the thread needs in order to finish. The join follows in either
  // case, since `thread_ended_` is set shortly before the thread function returns.
  if (!ended && hurry) hurry();
  thread_.Join();
}

void BacklogSender::ScheduleLocked(SteadyTime due) {
  if (stopping_) return;
  // An idle thread takes the new time even when it is later, as its old gate means nothing any
  // more. An awake one can only be brought forward: with the gate 30 s ahead, a try due in 10 s
  // moves it, one due in 60 s does not.
  if (idle_ || due < gate_) gate_ = due;
  // A pause left from earlier refusals must not hold back work that starts from idle.
  if (idle_) refused_gate_ = std::min(refused_gate_, due);
  if (batches_) AnnounceLocked(gate_);
  // The sleeping thread's wait tests this flag, so the signal alone would not wake it.
  idle_ = false;
  StartThreadLocked();
  wake_.SignalAll();
}

void BacklogSender::StartThreadLocked() {
  if (thread_started_ || stopping_) return;
  thread_started_ = true;
  // Set here and not by the new thread, so that a Stop coming right after does not take a thread
  // that has yet to run for one that has ended.
  thread_ended_ = false;
  thread_.Start("backlog", [this] {
    Run();
    MutexLock lock(&mu_);
    thread_ended_ = true;
    wake_.SignalAll();
  });
}

void BacklogSender::Run() {
  store::PointBuffer* buffer = nullptr;
  while (true) {
    const Step step = WaitForStep();
    if (step.kind == StepKind::kEnd) return;
    if (buffer == nullptr) buffer = buffer_->buffer();
    if (buffer == nullptr) continue;  // not reached: tries are made once the buffer is open
    // Done before the first step, so that points refused before a restart are already known and
    // stay out of its batches.
    if (!loaded_) LoadRefusals(*buffer);
    switch (step.kind) {
      case StepKind::kBatch:
        SendBatch(*buffer, step.first);
        break;
      case StepKind::kGroup:
        SendGroup(*buffer);
        break;
      case StepKind::kRefusedPoint:
        SendRefusedPoint(*buffer);
        break;
      case StepKind::kSetAside:
        StartSetAsideRetry(*buffer);
        break;
      case StepKind::kEnd:
        break;
    }
    bool batches;
    {
      MutexLock lock(&mu_);
      batches = batches_;
    }
    // The drain is over once no batch, group or refused point is left and something was sent.
    // Otherwise the full count below, which reads the store, is spared.
    if (batches || !groups_.empty() || !refused_.empty() || sent_in_drain_ == 0) continue;
    // No point waits that the thread knows of: count again, and say so.
    Refresh(*buffer, /*find_oldest=*/true);
    MutexLock lock(&mu_);
    // Points may have come in since the last read. Then the count is not zero, `sent_in_drain_` is
    // kept, and the line is logged at a later end with the whole sum.
    if (figures_.points_waiting == 0) {
      log::Log().Info(
          StrCat("Point buffer empty again: ", sent_in_drain_, " buffered points sent"));
      sent_in_drain_ = 0;
    }
  }
}

// Picks the first due step in the order group, refused point, set-aside retry, batch. A kind whose
// gate is closed gives way to the next one and leaves its time in `next`, whose earliest value
// bounds the sleep.
BacklogSender::Step BacklogSender::WaitForStep() {
  MutexLock lock(&mu_);
  while (true) {
    if (stopping_) break;
    if (put_back_) {
      put_back_ = false;
      // `in_groups_` needs no change, because it holds the keys of waiting points and not those of
      // set-aside groups.
      std::erase_if(groups_, [](const Group& g) { return g.aside; });
    }
    // The flag is turned into a count here because `acceptances_` and `refused_` are the thread's
    // own. Several acceptances between two looks count as one, which is enough: the count is only
    // tested for having grown.
    if (cloud_took_) {
      cloud_took_ = false;
      ++acceptances_;
      for (auto& [key, refusals] : refused_) refusals.others_taken = true;
    }
    const SteadyTime now = steady_clock::now();
    // Whatever is not a plain batch waits for both gates, so a failure that closes `gate_` holds
    // it back too.
    const SteadyTime judged_gate = std::max(gate_, refused_gate_);
    std::optional<SteadyTime> next;
    const auto consider = [&next](SteadyTime t) {
      if (!next.has_value() || t < *next) next = t;
    };
    Step step;
    if (!groups_.empty()) {
      if (judged_gate <= now) step.kind = StepKind::kGroup;
      consider(judged_gate);
    }
    if (step.kind == StepKind::kEnd && !refused_.empty()) {
      SteadyTime earliest = refused_.begin()->second.next_try;
      for (const auto& [key, refusals] : refused_) earliest = std::min(earliest, refusals.next_try);
      const SteadyTime at = std::max(judged_gate, earliest);
      if (at <= now) step.kind = StepKind::kRefusedPoint;
      consider(at);
    }
    // Points in a pending set-aside group still carry their old notes, so another retry started
    // now would collect them a second time.
    const bool aside_in_groups =
        std::any_of(groups_.begin(), groups_.end(), [](const Group& g) { return g.aside; });
    if (step.kind == StepKind::kEnd && figures_.set_aside_retry.has_value() && !aside_in_groups) {
      // The retry time is on the wall clock and the wait on the steady clock, so the remaining
      // time is carried over. An overdue retry gives a negative rest and is due as soon as the
      // gates allow.
      const auto left = *figures_.set_aside_retry - system_clock::now();
      const SteadyTime at =
          std::max(judged_gate, now + std::chrono::duration_cast<steady_clock::duration>(left));
      if (at <= now) step.kind = StepKind::kSetAside;
      consider(at);
    }
    // Looks at `gate_` alone: this lets batches drain while `refused_gate_` slows the search for
    // refused points.
    if (step.kind == StepKind::kEnd && batches_) {
      if (gate_ <= now) {
        step.kind = StepKind::kBatch;
        step.first = std::exchange(first_try_, false);
      }
      consider(gate_);
    }
    if (step.kind != StepKind::kEnd) {
      AnnounceLocked(std::nullopt);
      return step;
    }
    if (!next.has_value()) {
      // Nothing left to send or to wait for: the thread sleeps, with no
      // wake-up, until a try is scheduled or the sender stops.
      AnnounceLocked(std::nullopt);
      idle_ = true;
      wake_.SignalAll();
      // `idle_` is set under the lock that ScheduleLocked needs, so a try scheduled around this
      // moment is not missed.
      wake_.Wait(&mu_, [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !idle_ || stopping_; });
      continue;
    }
    AnnounceLocked(next);
    // No condition is needed: any wake-up, early or not, goes round the loop and works out the
    // times afresh.
    wake_.WaitUntil(&mu_, *next);
  }
  AnnounceLocked(std::nullopt);
  return Step{};
}

void BacklogSender::SendBatch(store::PointBuffer& buffer, bool first) {
  uint64_t calls_before;
  {
    MutexLock lock(&mu_);
    // Noted before the read, so that points buffered while it runs make the counts differ.
    calls_before = buffered_calls_;
  }
  // Passes over points that are tried alone or held by a group; otherwise one refused point would
  // spoil batch after batch.
  store::BufferedBatch batch = buffer.ReadBatch(batch_limit_, [this](const std::string& key) {
    return refused_.count(key) > 0 || in_groups_.count(key) > 0;
  });
  bool moved = true;
  for (const std::string& key : batch.undecodable_keys) {
    // SetAside stands before `moved` so that it runs for each key even after one has failed.
    moved = SetAside(buffer, key, "it does not decode as a point", kDoesNotDecode) && moved;
  }
  if (!moved) {
    // The store refuses the move: not again at once.
    MutexLock lock(&mu_);
    AfterMissLocked(/*refused=*/false);
    return;
  }
  if (batch.points.empty()) {
    MutexLock lock(&mu_);
    // Batches end only on a read that found nothing at all. After entries were set aside, or
    // points came in meanwhile, the buffer is read once more.
    if (batch.undecodable_keys.empty() && buffered_calls_ == calls_before) batches_ = false;
    return;
  }
  Group group{batch.keys, false, acceptances_};
  Send(buffer, batch, std::move(group), StepKind::kBatch, first);
}

void BacklogSender::SendGroup(store::PointBuffer& buffer) {
  Group group = std::move(groups_.back());
  groups_.pop_back();
  if (!group.aside) {
    // The keys are let go while the group is in hand; the paths that push it back enter them
    // again.
    for (const std::string& key : group.keys) in_groups_.erase(key);
  }
  // The limit may have shrunk since the group was formed. It is then halved without a request: 100
  // keys under a limit of 25 become 50 and 50, and the next step splits the upper 50 into 25 and
  // 25.
  if (group.keys.size() > batch_limit_) {
    if (!group.aside) in_groups_.insert(group.keys.begin(), group.keys.end());
    PushHalves(std::move(group), &groups_);
    return;
  }
  store::BufferedBatch batch =
      group.aside ? buffer.ReadSetAside(group.keys) : buffer.ReadKeys(group.keys);
  if (!group.aside) {
    for (const std::string& key : batch.undecodable_keys) {
      SetAside(buffer, key, "it does not decode as a point", kDoesNotDecode);
    }
  }
  if (batch.points.empty()) return;  // taken, put back or set aside meanwhile
  log::Log().Info(group.aside ? StrCat("Trying again ", batch.points.size(), " set-aside points")
                              : StrCat("Sending again ", batch.points.size(),
                                       " of the buffered points the cloud refused"));
  // Keys whose points are gone are dropped, so that the keys match the points when the group is
  // halved or a single point is counted.
  group.keys = batch.keys;
  Send(buffer, batch, std::move(group), StepKind::kGroup, /*first=*/false);
}

void BacklogSender::SendRefusedPoint(store::PointBuffer& buffer) {
  auto due = refused_.begin();
  for (auto it = refused_.begin(); it != refused_.end(); ++it) {
    if (it->second.next_try < due->second.next_try) due = it;
  }
  // A copy, because the erase below destroys the map entry that holds the key.
  const std::string key = due->first;
  store::BufferedBatch batch = buffer.ReadKeys({key});
  if (batch.points.empty()) {
    refused_.erase(key);
    (void)buffer.DeleteRecord(StrCat(kRefusedRecordPrefix, key));
    if (!batch.undecodable_keys.empty()) {
      SetAside(buffer, key, "it does not decode as a point", kDoesNotDecode);
    }
    MutexLock lock(&mu_);
    figures_.points_refused = refused_.size();
    PublishLocked();
    return;
  }
  log::Log().Info(StrCat("Trying again alone the buffered point ", key, ", refused ",
                         due->second.count, " times since ", UtcRfc3339Seconds(due->second.first)));
  Send(buffer, batch, Group{{key}, false, acceptances_}, StepKind::kRefusedPoint,
       /*first=*/false);
}

void BacklogSender::StartSetAsideRetry(store::PointBuffer& buffer) {
  const SystemTime now = system_clock::now();
  Group group{{}, true};
  for (const store::SetAsideEntry& entry : buffer.SetAsideEntries()) {
    if (!entry.point.has_value()) continue;
    // An entry tried less than `set_aside_retry` ago waits. One without a note is taken at once.
    if (entry.note.has_value() && entry.note->at + options_.set_aside_retry > now) continue;
    group.keys.push_back(entry.key);
    // The rest keeps its old notes and so is still due when this group is done.
    if (group.keys.size() == store::kMaxBatchPoints) break;
  }
  if (group.keys.empty()) {
    // The figures were behind the store: look again in a while.
    MutexLock lock(&mu_);
    // Left in the past, the time would make this step due again at once, over and over.
    figures_.set_aside_retry = now + options_.set_aside_retry;
    PublishLocked();
    return;
  }
  log::Log().Info(StrCat("Set-aside points are tried again: ", group.keys.size(), " points"));
  // No request is made here; SendGroup sends the group, split first if it exceeds the batch limit.
  groups_.push_back(std::move(group));
}

void BacklogSender::Send(store::PointBuffer& buffer, const store::BufferedBatch& batch, Group group,
                         StepKind kind, bool first) {
  const size_t n = batch.points.size();
  log::Log().Info(StrCat("Sending buffered data to Tarvo-API..., ", n, " points"));
  if (events_.on_backlog_try_begin) events_.on_backlog_try_begin();
  Status uploaded = UploadPoints(*http_, account_, batch.points, options_.upload_timeout);
  if (events_.on_backlog_try_end) events_.on_backlog_try_end();
  const SteadyTime now = steady_clock::now();

  if (uploaded.ok()) {
    // Deletion comes before any counting. When it fails, the points are still in the store and
    // still count as waiting.
    if (!RemoveTaken(buffer, batch, group.aside, first)) return;
    if (events_.on_upload) events_.on_upload(system_clock::now());
    if (!group.aside) {
      sent_in_drain_ += n;
      // Must follow RemoveTaken, which looks in `refused_` to find the records to delete.
      for (const std::string& key : batch.keys) refused_.erase(key);
    }
    // Only a full batch shows that the way carries the present limit. With a limit of 12 and no
    // narrowing within `regrow_after`, a batch of 12 raises it to 24, and a batch of 5 changes
    // nothing.
    if (n >= batch_limit_ && batch_limit_ < store::kMaxBatchPoints &&
        (!narrowed_at_.has_value() || now - *narrowed_at_ >= options_.regrow_after)) {
      batch_limit_ = std::min(batch_limit_ * 2, store::kMaxBatchPoints);
      log::Log().Info(StrCat("Buffered points: batches of up to ", batch_limit_, " points again"));
    }
    if (group.aside) {
      log::Log().Info(StrCat("Set-aside points taken by the cloud: ", n));
      Refresh(buffer, /*find_oldest=*/false);
    }
    MutexLock lock(&mu_);
    backoff_.Reset();
    taken_since_miss_ = true;
    cloud_took_ = true;
    gate_ = now;
    // A plain batch leaves the pause of the refused points as it is; a group or a refused point
    // that was taken lets the next one go at once.
    if (kind != StepKind::kBatch) refused_gate_ = now;
    if (!group.aside) {
      // The minimum keeps the unsigned count from wrapping below zero.
      figures_.points_waiting -= std::min(figures_.points_waiting, n);
      const std::string least = LeastTime(batch.points);
      // Finding the new oldest point means reading the store, so it is only marked as due here and
      // left for a later Refresh.
      oldest_stale_ =
          oldest_stale_ || (figures_.oldest_point.has_value() && least <= *figures_.oldest_point);
      if (figures_.points_waiting == 0) figures_.oldest_point.reset();
      figures_.points_refused = refused_.size();
      PublishLocked();
    }
    return;
  }

  const Error& error = uploaded.error();
  // A request cut short says nothing about the points or the way: no refusal is counted and the
  // batch limit stays. A group goes back on the stack; other points are still in the buffer.
  if (error.IsCancelled()) {
    MutexLock lock(&mu_);
    if (!group.aside && kind == StepKind::kGroup) {
      in_groups_.insert(group.keys.begin(), group.keys.end());
    }
    if (kind == StepKind::kGroup) groups_.push_back(std::move(group));
    AfterMissLocked(/*refused=*/false);
    return;
  }

  if (error.IsRefused()) {
    log::Log().Info(StrCat(first ? "Error sending queued points to Tarvo-API: "
                                 : "Error sending buffered points to Tarvo-API: ",
                           error.message()));
    {
      MutexLock lock(&mu_);
      AfterMissLocked(/*refused=*/true);
    }
    if (n > 1) {
      log::Log().Info(StrCat("The cloud refused ", n, " buffered points (", error.message(),
                             "): they are sent again in halves, to find what it refuses"));
      // Entered before the move below empties the group; it keeps batches from sending these
      // points while the halves are searched.
      if (!group.aside) in_groups_.insert(group.keys.begin(), group.keys.end());
      PushHalves(std::move(group), &groups_);
      return;
    }
    if (!group.aside) {
      // Suppose a batch of two was sent at count 7 and refused, and its first half was then taken,
      // making the count 8. The second point, refused alone, has 8 > 7: the cloud took others.
      CountRefusal(buffer, batch.keys[0], batch.points[0], error, acceptances_ > group.refused_at);
      return;
    }
    // The new date puts the point's next try `set_aside_retry` ahead; Refresh below reads it back
    // into the figures.
    const store::SetAsideNote note{StrCat(kRefusedByTheCloud, ": ", error.message()),
                                   system_clock::now()};
    if (Status noted = buffer.NoteSetAside(batch.keys, note); !noted.ok()) {
      log::Log().Info(StrCat("Set-aside point ", batch.keys[0],
                             " could not be noted as tried again: ", noted.message()));
    }
    log::Log().Info(StrCat("Set-aside point ", batch.keys[0], " still refused by the cloud (",
                           error.message(), "): tried again on ",
                           UtcRfc3339Seconds(note.at + options_.set_aside_retry)));
    Refresh(buffer, /*find_oldest=*/false);
    return;
  }

  // Neither taken nor judged: the cloud or the way to it is not there now.
  if (error.IsUnavailable()) {
    // Half of what was sent, not of the limit: ten points that failed under a limit of 100 bring
    // it down to 5. One point stays at one.
    const size_t smaller = std::max<size_t>(1, n / 2);
    narrowed_at_ = now;
    if (smaller < batch_limit_) {
      batch_limit_ = smaller;
      log::Log().Info(StrCat("The way to the cloud did not carry ", n, " buffered points (",
                             error.message(), "): batches of at most ", batch_limit_,
                             " points from now on"));
    }
  }
  if (kind == StepKind::kGroup) {
    if (!group.aside) in_groups_.insert(group.keys.begin(), group.keys.end());
    // Back on top of the stack, to be split by SendGroup if it is now above the limit. A failed
    // batch or refused point needs no such step, as its points never left their place.
    groups_.push_back(std::move(group));
  }
  log::Log().Info(StrCat(first ? "Error sending queued points to Tarvo-API: "
                               : "Error sending buffered points to Tarvo-API: ",
                         error.message()));
  bool find_oldest;
  {
    MutexLock lock(&mu_);
    AfterMissLocked(/*refused=*/false);
    find_oldest = std::exchange(oldest_stale_, false);
  }
  Refresh(buffer, find_oldest);
}

bool BacklogSender::RemoveTaken(store::PointBuffer& buffer, const store::BufferedBatch& batch,
                                bool aside, bool first) {
  Status removed;
  if (aside) {
    removed = buffer.DeleteSetAside(batch.keys);
  } else {
    std::vector<std::string> records;
    for (const std::string& key : batch.keys) {
      // Names only the points that have a refusal, so that their records go in the same store call
      // as the points.
      if (refused_.count(key) > 0) records.push_back(StrCat(kRefusedRecordPrefix, key));
    }
    removed = buffer.DeleteExistingPoints(batch, records);
  }
  if (removed.ok()) return true;
  log::Log().Info(
      StrCat(first ? "Error sending queued points to Tarvo-API: "
                   : "Error sending buffered points to Tarvo-API: ",
             "failed to delete buffered points after successful send: ", removed.message()));
  MutexLock lock(&mu_);
  // Without this pause a store that fails to delete would have the same points sent again at once.
  AfterMissLocked(/*refused=*/false);
  return false;
}

void BacklogSender::CountRefusal(store::PointBuffer& buffer, const std::string& key,
                                 const point::DataPoint& point, const Error& error,
                                 bool others_taken) {
  const SystemTime now = system_clock::now();
  // A first refusal creates the entry, with `count` 0.
  Refusals& r = refused_[key];
  r.others_taken = r.others_taken || others_taken;
  if (r.count == 0) {
    r.first = now;
  } else {
    // A clock that jumps, or a long stop of the service, counts for no more
    // than the longest pause between two tries.
    const auto gap = std::chrono::duration_cast<milliseconds>(now - r.last);
    // With `refused_point_max` at 15 min, eight hours of silence add 30 min, and a clock set back
    // adds nothing.
    r.counted += std::clamp(gap, milliseconds(0), 2 * options_.refused_point_max);
  }
  r.last = now;
  ++r.count;
  r.why = error.message();
  // All three must hold. With unspread pauses of 30 s doubling to 15 min, five refusals span only
  // 7.5 min, and the hour is reached at the ninth.
  if (r.count >= options_.refusals_to_set_aside && r.counted >= options_.refusal_lasts &&
      r.others_taken) {
    // Both texts are built before the erase, because `r` refers into the entry it removes.
    const std::string why = StrCat("the cloud refuses it for good (", r.why, "), refused alone ",
                                   r.count, " times since ", UtcRfc3339Seconds(r.first),
                                   " while it took other points: ", point::PointsText({point}));
    const std::string note = StrCat(kRefusedByTheCloud, ": ", r.why);
    refused_.erase(key);
    SetAside(buffer, key, why, note);
    MutexLock lock(&mu_);
    figures_.points_refused = refused_.size();
    PublishLocked();
    return;
  }
  milliseconds pause = options_.first;
  // The pause doubles per refusal and stops at the cap, so a large count cannot overflow it. From
  // 30 s, the third refusal gives 120 s; the sixth reaches 960 s, cut to 900 s.
  for (int i = 1; i < r.count && pause < options_.refused_point_max; ++i) pause *= 2;
  pause = std::min(pause, options_.refused_point_max);
  {
    MutexLock lock(&mu_);
    pause = backoff_.Spread(pause);
  }
  r.next_try = steady_clock::now() + pause;
  // LoadRefusals reads these names back, so they must change together. `next_try` is left out, as
  // a steady-clock time means nothing after a restart.
  nlohmann::json record = {
      {"refusals", r.count},
      {"first", UtcRfc3339Seconds(r.first)},
      {"last", UtcRfc3339Seconds(r.last)},
      {"counted_ms", r.counted.count()},
      {"others_taken", r.others_taken},
      {"why", r.why},
  };
  // An error text may hold bytes that are not UTF-8, on which a plain dump throws; `replace`
  // substitutes them.
  Status kept =
      buffer.PutRecord(StrCat(kRefusedRecordPrefix, key),
                       record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  log::Log().Info(
      StrCat("Buffered point ", key, " refused alone by the cloud (", r.why, "), ", r.count,
             r.count == 1 ? " time" : " times", " since ", UtcRfc3339Seconds(r.first),
             ": it waits and is tried again alone in ", Seconds(pause),
             kept.ok() ? std::string() : StrCat(" (not kept in the store: ", kept.message(), ")")));
  MutexLock lock(&mu_);
  figures_.points_refused = refused_.size();
  PublishLocked();
}

bool BacklogSender::SetAside(store::PointBuffer& buffer, const std::string& key,
                             const std::string& why, const std::string& note_why) {
  const store::SetAsideNote note{note_why, system_clock::now()};
  Status moved = buffer.SetAside(key, note, {StrCat(kRefusedRecordPrefix, key)});
  if (!moved.ok()) {
    log::Log().Warn(
        StrCat("Buffered point ", key, " could not be set aside (", moved.message(), "): ", why));
    return false;
  }
  log::Log().Warn(StrCat("Buffered point ", key, " set aside: ", why));
  std::optional<point::DataPoint> point;
  // An entry that does not decode has no time to report and gets no retry, so it touches neither
  // of the two figures below.
  if (note_why != kDoesNotDecode) {
    store::BufferedBatch read = buffer.ReadSetAside({key});
    if (!read.points.empty()) point = read.points[0];
  }
  MutexLock lock(&mu_);
  figures_.points_waiting -= std::min<size_t>(figures_.points_waiting, 1);
  ++figures_.points_set_aside;
  figures_.set_aside_why = note_why;
  if (point.has_value()) {
    if (!figures_.oldest_set_aside.has_value() || point->time < *figures_.oldest_set_aside) {
      figures_.oldest_set_aside = point->time;
    }
    const SystemTime retry = note.at + options_.set_aside_retry;
    if (!figures_.set_aside_retry.has_value() || retry < *figures_.set_aside_retry) {
      figures_.set_aside_retry = retry;
    }
  }
  PublishLocked();
  return true;
}

void BacklogSender::AfterMissLocked(bool refused) {
  const SteadyTime now = steady_clock::now();
  // True as well for the first refusal after the start, when nothing has been taken yet.
  const bool consecutive = !taken_since_miss_;
  taken_since_miss_ = false;
  if (!refused) {
    // Closing `gate_` is enough to hold back every kind of request, as the other gate is only ever
    // combined with it.
    gate_ = now + backoff_.Next();
    return;
  }
  // Refusals with points taken in between judge the points, not the cloud:
  // the search goes on at its pace, the batches at once.
  const milliseconds pause = consecutive ? backoff_.Next() : backoff_.Spread(options_.pace);
  refused_gate_ = now + pause;
  // Batches are held too only when nothing was taken since the last miss. The maximum keeps a
  // longer pause already running.
  if (consecutive) gate_ = std::max(gate_, refused_gate_);
}

void BacklogSender::LoadRefusals(store::PointBuffer& buffer) {
  loaded_ = true;
  const SteadyTime now = steady_clock::now();
  for (const auto& [name, value] : buffer.Records(kRefusedRecordPrefix)) {
    // `sizeof` counts the closing zero byte, hence the minus one: "refused/k1" gives "k1".
    const std::string key = name.substr(sizeof kRefusedRecordPrefix - 1);
    // Text that is not JSON gives a discarded value instead of an exception; it is not an object,
    // so the record is dropped below.
    nlohmann::json doc = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
    std::optional<SystemTime> first, last;
    if (doc.is_object() && doc.value("first", nlohmann::json()).is_string() &&
        doc.value("last", nlohmann::json()).is_string()) {
      first = ParseUtcRfc3339Seconds(doc["first"].get<std::string>());
      last = ParseUtcRfc3339Seconds(doc["last"].get<std::string>());
    }
    const bool counts = doc.is_object() &&
                        doc.value("refusals", nlohmann::json()).is_number_integer() &&
                        doc.value("counted_ms", nlohmann::json()).is_number_integer();
    if (!first.has_value() || !last.has_value() || !counts ||
        buffer.ReadKeys({key}).points.empty()) {
      // Of a point no longer waiting (taken just before a crash), or not ours.
      (void)buffer.DeleteRecord(name);
      continue;
    }
    Refusals r;
    // At least one, because CountRefusal takes zero for a first refusal and would overwrite
    // `first`.
    r.count = std::max(1, doc["refusals"].get<int>());
    r.first = *first;
    r.last = *last;
    r.counted = milliseconds(std::max<int64_t>(0, doc["counted_ms"].get<int64_t>()));
    r.others_taken = doc.value("others_taken", false);
    r.why = doc.value("why", std::string());
    {
      MutexLock lock(&mu_);
      // The pause that was running is not known after a restart, so each point is tried again
      // after about one `pace`.
      r.next_try = now + backoff_.Spread(options_.pace);
    }
    refused_[key] = std::move(r);
  }
  MutexLock lock(&mu_);
  figures_.points_refused = refused_.size();
  PublishLocked();
}

void BacklogSender::Refresh(store::PointBuffer& buffer, bool find_oldest) {
  const size_t waiting = buffer.CountPoints();
  const store::SetAsideSummary aside = buffer.SummarizeSetAside();
  std::optional<std::string> oldest;
  {
    MutexLock lock(&mu_);
    // The known oldest time is kept unless the caller asks for a search; an empty buffer clears
    // it.
    oldest = figures_.oldest_point;
  }
  if (waiting == 0) {
    oldest.reset();
  } else if (find_oldest || !oldest.has_value()) {
    oldest = buffer.OldestPointTime();
  }
  const SystemTime now = system_clock::now();
  MutexLock lock(&mu_);
  figures_.points_waiting = waiting;
  figures_.oldest_point = oldest;
  figures_.points_set_aside = aside.count;
  figures_.oldest_set_aside = aside.oldest_point;
  figures_.set_aside_why = aside.why;
  figures_.set_aside_retry.reset();
  if (aside.least_note_at.has_value()) {
    // The oldest note decides. A retry already overdue is shown as now rather than as a time in
    // the past.
    figures_.set_aside_retry = std::max(*aside.least_note_at + options_.set_aside_retry, now);
  }
  PublishLocked();
}

void BacklogSender::AnnounceLocked(std::optional<SteadyTime> next) {
  const SteadyTime now = steady_clock::now();
  if (next.has_value() && *next > now + milliseconds(1) && figures_.points_waiting > 0) {
    // WaitForStep comes by at each wake-up; an unchanged time is not logged twice.
    if (announced_ == next) return;
    announced_ = next;
    figures_.next_try =
        system_clock::now() + std::chrono::duration_cast<system_clock::duration>(*next - now);
    log::Log().Info(StrCat("Next try of the ", figures_.points_waiting, " buffered points in ",
                           Seconds(*next - now)));
    PublishLocked();
    return;
  }
  // Forgotten once the wait is over, and the figures are published only if a time was shown.
  announced_.reset();
  if (figures_.next_try.has_value()) {
    figures_.next_try.reset();
    PublishLocked();
  }
}

void BacklogSender::PublishLocked() {
  if (events_.on_backlog) events_.on_backlog(figures_);
}

}  // namespace fl::delivery
