// The point buffer: live-data points whose upload failed, kept on disk across
// restarts until a later upload succeeds. A LevelDB store in one directory;
// each entry is keyed by PointStorageKey (point_key.h) and holds the point's
// JSON form (point_json.h). The same store holds named records beside the
// points (the feeding a handshake has taken, what the cloud said of a
// waiting point, the entries set aside and their notes), under keys that sort
// after every point key; they are never read, counted or sent as points.
//
// The process holds its one buffer in a BufferSlot (buffer_slot.h), opened on
// the main thread at start (or later by the delivery handler) and closed there
// at shutdown, once the threads that use it have been joined. In between the
// delivery (its start-up send and handler, serialised) and the PLC
// handshake's records may use it from different threads at once, so every
// operation holds the buffer's lock.
#ifndef FEEDING_LOGGER_STORE_POINT_BUFFER_H_
#define FEEDING_LOGGER_STORE_POINT_BUFFER_H_

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/time_text.h"
#include "point/data_point.h"

namespace leveldb {
class Cache;
class DB;
class Env;
}  // namespace leveldb

namespace fl::store {

// One read pass returns at most this many points.
inline constexpr size_t kMaxBatchPoints = 1000;

// The points of one read pass, in ascending key order, and at the same index
// the key under which each was found; and the keys of the entries the pass
// met whose value does not decode as a point.
struct BufferedBatch {
  std::vector<point::DataPoint> points;
  std::vector<std::string> keys;
  std::vector<std::string> undecodable_keys;
};

// Why an entry was set aside, and when it was set aside or last tried again:
// kept beside the entry, as a record of its own.
struct SetAsideNote {
  std::string why;  // "refused by the cloud: ...", "does not decode as a point"
  SystemTime at;
};

// One entry set aside: its point key, its point (none when it does not decode)
// and its note (none for an entry set aside without one, by an earlier
// version).
struct SetAsideEntry {
  std::string key;
  std::optional<point::DataPoint> point;
  std::optional<SetAsideNote> note;
};

// What is set aside, at a glance.
struct SetAsideSummary {
  size_t count = 0;                         // entries, decodable or not
  size_t points = 0;                        // of those, the ones that decode as points
  std::optional<std::string> oldest_point;  // the least `time` of those points
  // The note of the entry set aside last; without notes "refused by the
  // cloud", or "does not decode as a point" when no entry does.
  std::string why;
  // The least note time of the points (an entry without a note counts as the
  // Unix epoch): the one tried again the longest ago.
  std::optional<SystemTime> least_note_at;

  bool operator==(const SetAsideSummary&) const = default;
};

// What PutBackSetAside did.
struct PutBack {
  size_t points = 0;       // put back among the points waiting
  size_t undecodable = 0;  // entries left aside: they do not decode as points
};

class PointBuffer {
 public:
  // Opens (creating it, with missing parent directories, mode 0700) the store
  // in `dir` and takes its exclusive lock. The error carries the store's
  // message, for example when another process holds the directory or the disk
  // is full; it is of kind kCorruption when the store reports its files
  // corrupt (opening again will not help). `env` is the store's file system
  // seam (tests); the default is the real one.
  static Result<std::unique_ptr<PointBuffer>> Open(const std::string& dir,
                                                   leveldb::Env* env = nullptr);

  // Close().
  ~PointBuffer();
  PointBuffer(const PointBuffer&) = delete;
  PointBuffer& operator=(const PointBuffer&) = delete;

  // Stores all points in one atomic, synced write: when this returns success
  // they survive a crash or power loss; on error none of them is stored. A
  // point already stored is overwritten with the same value. An empty list
  // touches nothing. Logs the count, and the error on failure, at info level.
  Status SavePoints(const std::vector<point::DataPoint>& points) LOCKS_EXCLUDED(mu_);

  // Reads up to kMaxBatchPoints points from a consistent snapshot, in key
  // order. An entry whose value does not decode is logged ("Error getting
  // existing points: ...", info), skipped, left in the store and named in
  // the batch's undecodable_keys; a read error of the store ends the pass with
  // the points read so far.
  BufferedBatch GetExistingPoints() LOCKS_EXCLUDED(mu_);

  // The same pass for at most `max_points` points (at least one), leaving out
  // the entries whose key `skip` (when given) holds; `skip` runs under the
  // buffer's lock and must not call into it.
  BufferedBatch ReadBatch(size_t max_points,
                          const std::function<bool(const std::string& key)>& skip = nullptr)
      LOCKS_EXCLUDED(mu_);

  // The points stored under `keys`, in the order given, from one snapshot;
  // keys without an entry are left out, entries that do not decode are named
  // in undecodable_keys (and logged as in GetExistingPoints).
  BufferedBatch ReadKeys(const std::vector<std::string>& keys) LOCKS_EXCLUDED(mu_);

  // The number of entries in the store (0 once closed).
  size_t CountPoints() LOCKS_EXCLUDED(mu_);

  // The time of the oldest point waiting (its `time` text; they all share one
  // format, so the least text is the oldest), or nothing when none waits.
  // Reads every entry: for the occasional look, not for every batch.
  std::optional<std::string> OldestPointTime() LOCKS_EXCLUDED(mu_);

  // Whether the store holds `point` (an entry under its key).
  bool HoldsPoint(const point::DataPoint& point) LOCKS_EXCLUDED(mu_);

  // Moves the entry under `key` out of the points, unchanged, into the
  // entries set aside (the points the cloud refused for good, and entries
  // that do not decode), with `note` beside it and the named `records`
  // removed, in one atomic, synced write: it is no longer sent or counted as
  // waiting, and stays in the store until it is put back or taken by the
  // cloud. A missing key is no error (nothing is written).
  Status SetAside(const std::string& key, const SetAsideNote& note,
                  const std::vector<std::string>& records = {}) LOCKS_EXCLUDED(mu_);

  // The number of entries set aside.
  size_t CountSetAside() LOCKS_EXCLUDED(mu_);

  // The entries set aside, in key order, at most `max`. Reads every one of
  // them: for the occasional look.
  std::vector<SetAsideEntry> SetAsideEntries(size_t max = SIZE_MAX) LOCKS_EXCLUDED(mu_);
  SetAsideSummary SummarizeSetAside() LOCKS_EXCLUDED(mu_);

  // The points set aside under `keys`, in the order given, as ReadKeys reads
  // the waiting ones.
  BufferedBatch ReadSetAside(const std::vector<std::string>& keys) LOCKS_EXCLUDED(mu_);

  // The set-aside entries under `keys` were taken by the cloud: removed with
  // their notes, and so is a waiting point under the same key (the same
  // point, put back meanwhile), in one atomic, synced write; missing keys
  // are no error.
  Status DeleteSetAside(const std::vector<std::string>& keys) LOCKS_EXCLUDED(mu_);

  // Replaces the notes of the set-aside entries under `keys` (those still
  // there) by `note`, in one synced write.
  Status NoteSetAside(const std::vector<std::string>& keys, const SetAsideNote& note)
      LOCKS_EXCLUDED(mu_);

  // Moves every set-aside entry that decodes as a point back among the points
  // waiting, under its key, and removes its note and the named records
  // `record_prefix` + key, in one atomic, synced write: on error nothing
  // moved. Entries that do not decode stay aside.
  Result<PutBack> PutBackSetAside(std::string_view record_prefix = {}) LOCKS_EXCLUDED(mu_);

  // Removes the entries under the batch's keys (those at which the read pass
  // found them) and the named `records`, in one atomic, synced write; missing
  // keys are no error. On error nothing is removed; nothing is logged here.
  Status DeleteExistingPoints(const BufferedBatch& batch,
                              const std::vector<std::string>& records = {}) LOCKS_EXCLUDED(mu_);

  // The named record `name` (Put replaces it; Delete of a missing one is no
  // error), in one synced write each: when Put or Delete returns success
  // the change survives a crash or power loss. Get gives nothing when there
  // is no such record.
  Status PutRecord(std::string_view name, std::string_view value) LOCKS_EXCLUDED(mu_);
  Result<std::optional<std::string>> GetRecord(std::string_view name) LOCKS_EXCLUDED(mu_);
  Status DeleteRecord(std::string_view name) LOCKS_EXCLUDED(mu_);
  // The named records whose name begins with `prefix`, in name order, as
  // (name, value).
  std::vector<std::pair<std::string, std::string>> Records(std::string_view prefix)
      LOCKS_EXCLUDED(mu_);

  // Compacts the store, so that the next start opens a compact store, and
  // closes it; errors are ignored. Waits for an operation in progress on
  // another thread. Afterwards saving and deleting fail and reading gives
  // nothing.
  void Close() LOCKS_EXCLUDED(mu_);

 private:
  PointBuffer(std::unique_ptr<leveldb::Cache> cache, std::unique_ptr<leveldb::DB> db);
  // SavePoints without its log lines: one synced batch of all points.
  Status WriteAll(const std::vector<point::DataPoint>& points) LOCKS_EXCLUDED(mu_);
  // ReadKeys of the entries under `prefix` + key.
  BufferedBatch ReadUnder(const std::vector<std::string>& keys, const std::string& prefix)
      LOCKS_EXCLUDED(mu_);

  Mutex mu_;
  // Declared before db_ so that it is destroyed after the store that uses it.
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<leveldb::DB> db_ GUARDED_BY(mu_);  // null once closed
};

// The file in the buffer directory in which the running service publishes
// its figures for `feeding-logger check` (app/status_file.h), so that the
// check never reads the store while the service writes it.
inline constexpr char kServiceFiguresFile[] = "feeding-logger-status.json";

// The signal with which `feeding-logger backlog --resend` asks the service
// that holds the buffer to put its set-aside points back (app/status_file.h:
// ResendRequests); the service answers in kServiceFiguresFile.
inline constexpr int kPutBackSignal = SIGUSR1;

// The buffer directory: TARVO_FEEDING_LOGGER_STORAGE_PATH with white space
// trimmed from both ends, or "./storage/feeding-logger-db" when that is unset
// or empty.
std::string StoragePath();

}  // namespace fl::store

#endif  // FEEDING_LOGGER_STORE_POINT_BUFFER_H_
