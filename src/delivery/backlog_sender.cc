/*
 * Sends the points held in the buffer to the cloud from a background task that exists only while
 * there is work. Start, PointsBuffered and CloudTookPoints set a due time through ScheduleLocked,
 * which wakes the task or starts one. Run waits for that time, lets TryOnce upload and delete a
 * batch, and repeats at once after progress or after a back-off on failure; it ends when the
 * buffer is empty. mu_ guards the schedule and the published figures, and is released during
 * uploads and buffer reads so that callers are not held up by them.
 */
#include "delivery/backlog_sender.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "common/strings.h"
#include "delivery/point_text.h"
#include "delivery/upload.h"
#include "log/logger.h"

namespace fl::delivery {
namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

// The least `time` among points[begin, end).
std::string LeastTime(const std::vector<DataPoint>& points, size_t begin, size_t end) {
  // Compares the time texts as strings; the range must not be empty.
  std::string least = points[begin].time;
  for (size_t i = begin + 1; i < end; ++i) least = std::min(least, points[i].time);
  return least;
}

}  // namespace

BacklogSender::BacklogSender(CloudAccount account, net::HttpClient* http, BufferSlot* buffer,
                             BackoffOptions backoff, BacklogEvents events, uint64_t seed)
    : account_(std::move(account)),
      http_(http),
      buffer_(buffer),
      events_(std::move(events)),
      backoff_(backoff, seed) {}

// With no patience and no hurry action, this still waits in join until a try in progress has
// finished.
BacklogSender::~BacklogSender() { Stop(std::chrono::milliseconds(0), {}); }

void BacklogSender::Start() {
  PointBuffer* buffer = buffer_->buffer();
  if (buffer == nullptr) return;
  // Points may be left from an earlier run, so their number and oldest time are read from the
  // buffer.
  Refresh(*buffer, /*find_oldest=*/true);
  MutexLock lock(&mu_);
  if (figures_.points_waiting == 0) return;
  first_try_ = true;
  ScheduleLocked(steady_clock::now());
}

void BacklogSender::PointsBuffered(const std::vector<DataPoint>& points) {
  PointBuffer* buffer = buffer_->buffer();
  if (buffer == nullptr || points.empty()) return;
  const size_t waiting = buffer->CountPoints();
  const std::string least = LeastTime(points, 0, points.size());
  MutexLock lock(&mu_);
  // Lets Run notice points that arrived while it was reading the buffer.
  ++buffered_calls_;
  figures_.points_waiting = waiting;
  if (!figures_.oldest_point.has_value() || least < *figures_.oldest_point) {
    figures_.oldest_point = least;
  }
  PublishLocked();
  // A running task tries them with its next batch, or after its back-off.
  if (!running_) ScheduleLocked(steady_clock::now() + backoff_.Next());
}

void BacklogSender::CloudTookPoints() {
  MutexLock lock(&mu_);
  // With nothing waiting and no task there is nothing to bring forward.
  if (figures_.points_waiting == 0 && !running_) return;
  // The cloud is reachable again, so the grown back-off is dropped and the next try is due now.
  backoff_.Reset();
  ScheduleLocked(steady_clock::now());
}

BacklogFigures BacklogSender::Figures() const {
  MutexLock lock(&mu_);
  return figures_;
}

void BacklogSender::Stop(std::chrono::milliseconds patience, const std::function<void()>& hurry) {
  bool ended;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    wake_.SignalAll();
    ended =
        wake_.WaitFor(&mu_, patience, [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !running_; });
  }
  // Called without mu_, and only when the task outlasted the patience; the join below then has no
  // time limit.
  if (!ended && hurry) hurry();
  std::thread task;
  {
    MutexLock lock(&mu_);
    // Moved out under the lock but joined without it: Run needs mu_ to finish, so joining while
    // holding it would deadlock.
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

void BacklogSender::ScheduleLocked(SteadyTime due) {
  if (stopping_) return;
  // Only an earlier time replaces the one set: with a try due in 30 s, a request for 60 s changes
  // nothing, while one for now takes over.
  if (!due_.has_value() || due < *due_) {
    due_ = due;
    const auto pause = due - steady_clock::now();
    if (pause > steady_clock::duration::zero()) {
      // Wall-clock time for display; the waiting itself uses the steady clock, which clock changes
      // do not move.
      figures_.next_try =
          system_clock::now() + std::chrono::duration_cast<system_clock::duration>(pause);
      // Adding 500 ms rounds to the nearest second: 1.6 s is logged as 2 s.
      log::Log().Info(StrCat(
          "Next try of the ", figures_.points_waiting, " buffered points in ",
          std::chrono::duration_cast<std::chrono::seconds>(pause + std::chrono::milliseconds(500))
              .count(),
          " s"));
    } else {
      figures_.next_try.reset();
    }
    PublishLocked();
  }
  if (running_) {
    wake_.SignalAll();
    return;
  }
  if (task_.joinable()) task_.join();  // a task that ended; it no longer takes mu_
  // Set before the thread exists, so that the next caller to get mu_ does not start a second one.
  running_ = true;
  task_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "backlog");
    Run();
  });
}

void BacklogSender::Run() {
  size_t sent_in_run = 0;
  while (true) {
    bool first;
    uint64_t calls_before;
    {
      MutexLock lock(&mu_);
      // Checks due_ again after each wake-up, since a caller may have moved it forward.
      while (!stopping_ && due_.has_value() && steady_clock::now() < *due_) {
        wake_.WaitUntil(&mu_, *due_);
      }
      if (stopping_ || !due_.has_value()) {
        running_ = false;
        wake_.SignalAll();
        return;
      }
      due_.reset();
      first = std::exchange(first_try_, false);
      // Taken before the buffer is read; the comparison after Refresh depends on this order.
      calls_before = buffered_calls_;
      if (figures_.next_try.has_value()) {
        figures_.next_try.reset();
        PublishLocked();
      }
    }
    PointBuffer* buffer = buffer_->buffer();
    TryOutcome outcome;
    if (buffer != nullptr) outcome = TryOnce(*buffer);
    // Points set aside count as removed too: 10 removed with 1 set aside means 9 sent.
    sent_in_run += outcome.removed - outcome.set_aside;

    bool find_oldest = false;
    {
      MutexLock lock(&mu_);
      // Remembered across the tries of a drain, so that the search for the oldest point is made
      // once at its end and not after each batch.
      oldest_stale_ = oldest_stale_ || outcome.held_oldest;
      if (outcome.status.ok() && !outcome.empty) {
        // A drain goes on: the counts follow what this try removed.
        figures_.points_waiting -= std::min(figures_.points_waiting, outcome.removed);
        figures_.points_set_aside += outcome.set_aside;
        if (figures_.points_waiting == 0) figures_.oldest_point.reset();
        PublishLocked();
        due_ = steady_clock::now();
        continue;
      }
      find_oldest = oldest_stale_;
      oldest_stale_ = false;
    }
    if (buffer != nullptr) Refresh(*buffer, find_oldest);

    MutexLock lock(&mu_);
    if (!outcome.status.ok()) {
      log::Log().Info(StrCat(first ? "Error sending queued points to Tarvo-API: "
                                   : "Error sending buffered points to Tarvo-API: ",
                             outcome.status.message()));
      due_.reset();  // the back-off holds even when a new point got through meanwhile
      ScheduleLocked(steady_clock::now() + backoff_.Next());
      continue;
    }
    backoff_.Reset();
    // PointsBuffered schedules nothing while running_ is set, so ending here would leave those
    // points without a try.
    if (buffer != nullptr && buffered_calls_ != calls_before) {
      due_ = steady_clock::now();  // points came while the buffer was read
      continue;
    }
    if (sent_in_run > 0) {
      log::Log().Info(StrCat("Point buffer empty again: ", sent_in_run, " buffered points sent"));
    }
    due_.reset();
    // Cleared under the same lock as the check above: a later PointsBuffered finds no task running
    // and starts one, so no call falls between the two.
    running_ = false;
    wake_.SignalAll();
    return;
  }
}

BacklogSender::TryOutcome BacklogSender::TryOnce(PointBuffer& buffer) {
  TryOutcome outcome;
  BufferedBatch batch = buffer.GetExistingPoints();
  // Handled before the upload, so that entries that cannot be sent do not hold up the readable
  // points.
  for (const std::string& key : batch.undecodable_keys) {
    SetAside(buffer, key, "it does not decode as a point", &outcome);
  }
  outcome.empty = batch.points.empty() && batch.undecodable_keys.empty();
  // A batch of undecodable entries alone is not `empty`, so Run goes on to the next batch without
  // an upload.
  if (batch.points.empty()) return outcome;
  if (events_.on_try_begin) events_.on_try_begin();
  outcome.status = SendPart(buffer, batch, 0, batch.points.size(), &outcome);
  if (events_.on_try_end) events_.on_try_end();
  return outcome;
}

// Uploads points [begin, end) and deletes them from the buffer. If the cloud refuses them for
// good, the range is halved until the refused points stand alone. With 8 points of which only the
// first is bad, the ranges tried have 8, 4, 2, 1, 1, 2 and 4 points: seven uploads, one point set
// aside and seven sent.
Status BacklogSender::SendPart(PointBuffer& buffer, const BufferedBatch& batch, size_t begin,
                               size_t end, TryOutcome* outcome) {
  const std::vector<DataPoint> points(batch.points.begin() + begin, batch.points.begin() + end);
  log::Log().Info(StrCat("Sending buffered data to Tarvo-API..., ", points.size(), " points"));
  Status uploaded = UploadPoints(*http_, account_, points);
  if (uploaded.ok()) {
    if (events_.on_upload) events_.on_upload(system_clock::now());
    BufferedBatch part;
    part.keys.assign(batch.keys.begin() + begin, batch.keys.begin() + end);
    // Deleted only after the upload succeeded: an interruption in between leaves the points in the
    // buffer and does not lose them.
    Status deleted = buffer.DeleteExistingPoints(part);
    if (!deleted.ok()) {
      return Error::Wrap("failed to delete buffered points after successful send: ",
                         deleted.error());
    }
    outcome->removed += points.size();
    const std::string least = LeastTime(points, 0, points.size());
    MutexLock lock(&mu_);
    // When the published oldest point may be among those deleted, a new oldest must be looked up.
    outcome->held_oldest = outcome->held_oldest ||
                           (figures_.oldest_point.has_value() && least <= *figures_.oldest_point);
    return OkStatus();
  }
  // Any other failure says nothing against the points themselves, so they stay buffered for a
  // later try.
  if (!uploaded.error().IsRefused()) return uploaded;
  if (end - begin == 1) {
    SetAside(
        buffer, batch.keys[begin],
        StrCat("the cloud refuses it for good (", uploaded.message(), "): ", PointsText(points)),
        outcome);
    return OkStatus();
  }
  const size_t middle = begin + (end - begin) / 2;
  // An error here skips the second half. What the first half already removed stays removed, and
  // Run recounts from the buffer after a failure.
  FL_RETURN_IF_ERROR(SendPart(buffer, batch, begin, middle, outcome));
  return SendPart(buffer, batch, middle, end, outcome);
}

void BacklogSender::SetAside(PointBuffer& buffer, const std::string& key, const std::string& why,
                             TryOutcome* outcome) {
  Status moved = buffer.SetAside(key);
  if (!moved.ok()) {
    log::Log().Warn(
        StrCat("Buffered point ", key, " could not be set aside (", moved.message(), "): ", why));
    // Not counted, as the point has not left the waiting ones.
    return;
  }
  log::Log().Warn(StrCat("Buffered point ", key, " set aside: ", why));
  ++outcome->removed;
  ++outcome->set_aside;
}

void BacklogSender::Refresh(PointBuffer& buffer, bool find_oldest) {
  const size_t waiting = buffer.CountPoints();
  const size_t set_aside = buffer.CountSetAside();
  std::optional<std::string> oldest;
  {
    MutexLock lock(&mu_);
    oldest = figures_.oldest_point;
  }
  if (waiting == 0) {
    oldest.reset();
  } else if (find_oldest || !oldest.has_value()) {
    // Asks the buffer only when the known time is missing or may be out of date; otherwise the
    // published one is kept.
    oldest = buffer.OldestPointTime();
  }
  MutexLock lock(&mu_);
  figures_.points_waiting = waiting;
  figures_.points_set_aside = set_aside;
  figures_.oldest_point = oldest;
  PublishLocked();
}

void BacklogSender::PublishLocked() {
  // Runs with mu_ held, so a slow callback holds up every method that needs the lock.
  if (events_.on_figures) events_.on_figures(figures_);
}

}  // namespace fl::delivery
