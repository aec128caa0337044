// The point buffer: live-data points whose upload failed, kept on disk across
// restarts until a later upload succeeds. A LevelDB store in one directory;
// each entry is keyed by PointStorageKey (point_key.h) and holds the point's
// JSON form (point_json.h). The same store holds a few named records beside
// the points (the feeding a handshake has taken, say), under keys that sort
// after every point key; they are never read, counted or sent as points.
//
// The process holds its one buffer in a BufferSlot (buffer_slot.h), opened on
// the main task at start (or later by the delivery handler) and closed there
// at shutdown, once the tasks that use it have been joined. In between the
// delivery (its start-up send and handler, serialised) and the PLC
// handshake's records may use it from different tasks at once, so every
// operation holds the buffer's lock.
#ifndef FEEDING_LOGGER_DELIVERY_POINT_BUFFER_H_
#define FEEDING_LOGGER_DELIVERY_POINT_BUFFER_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "delivery/data_point.h"

namespace leveldb {
class Cache;
class DB;
class Env;
}  // namespace leveldb

namespace fl::delivery {

// One read pass returns at most this many points.
inline constexpr size_t kMaxBatchPoints = 1000;

// The points of one read pass, in ascending key order, and at the same index
// the key under which each was found; and the keys of the entries the pass
// met whose value does not decode as a point.
struct BufferedBatch {
  std::vector<DataPoint> points;
  std::vector<std::string> keys;
  std::vector<std::string> undecodable_keys;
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
  Status SavePoints(const std::vector<DataPoint>& points) LOCKS_EXCLUDED(mu_);

  // Reads up to kMaxBatchPoints points from a consistent snapshot, in key
  // order. An entry whose value does not decode is logged ("Error getting
  // existing points: ...", info), skipped, left in the store and named in
  // the batch's undecodable_keys; a read error of the store ends the pass with
  // the points read so far.
  BufferedBatch GetExistingPoints() LOCKS_EXCLUDED(mu_);

  // The number of entries in the store (0 once closed).
  size_t CountPoints() LOCKS_EXCLUDED(mu_);

  // The time of the oldest point waiting (its `time` text; they all share one
  // format, so the least text is the oldest), or nothing when none waits.
  // Reads every entry: for the occasional look, not for every batch.
  std::optional<std::string> OldestPointTime() LOCKS_EXCLUDED(mu_);

  // Whether the store holds `point` (an entry under its key).
  bool HoldsPoint(const DataPoint& point) LOCKS_EXCLUDED(mu_);

  // Moves the entry under `key` out of the points, unchanged, into the
  // entries set aside (the points the cloud refused for good, and entries
  // that do not decode), in one atomic, synced write: it is no longer sent or
  // counted as waiting, and stays in the store for a person to look at. A
  // missing key is no error.
  Status SetAside(const std::string& key) LOCKS_EXCLUDED(mu_);

  // The number of entries set aside.
  size_t CountSetAside() LOCKS_EXCLUDED(mu_);

  // Removes the entries under the batch's keys (those at which the read pass
  // found them) in one atomic, synced write; missing keys are no error. On
  // error no entry is removed; nothing is logged here.
  Status DeleteExistingPoints(const BufferedBatch& batch) LOCKS_EXCLUDED(mu_);

  // The named record `name` (Put replaces it; Delete of a missing one is no
  // error), in one synced write each: when Put or Delete returns success
  // the change survives a crash or power loss. Get gives nothing when there
  // is no such record.
  Status PutRecord(std::string_view name, std::string_view value) LOCKS_EXCLUDED(mu_);
  Result<std::optional<std::string>> GetRecord(std::string_view name) LOCKS_EXCLUDED(mu_);
  Status DeleteRecord(std::string_view name) LOCKS_EXCLUDED(mu_);

  // Compacts the store, so that the next start opens a compact store, and
  // closes it; errors are ignored. Waits for an operation in progress on
  // another task. Afterwards saving and deleting fail and reading gives
  // nothing.
  void Close() LOCKS_EXCLUDED(mu_);

 private:
  PointBuffer(std::unique_ptr<leveldb::Cache> cache, std::unique_ptr<leveldb::DB> db);
  // SavePoints without its log lines: one synced batch of all points.
  Status WriteAll(const std::vector<DataPoint>& points) LOCKS_EXCLUDED(mu_);

  Mutex mu_;
  // Declared before db_ so that it is destroyed after the store that uses it.
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<leveldb::DB> db_ GUARDED_BY(mu_);  // null once closed
};

// The file in the buffer directory in which the running service publishes
// its figures for `feeding-logger check` (app/status_file.h), so that the
// check never reads the store while the service writes it.
inline constexpr char kServiceFiguresFile[] = "feeding-logger-status.json";

// The buffer directory: TARVO_FEEDING_LOGGER_STORAGE_PATH with white space
// trimmed from both ends, or "./storage/feeding-logger-db" when that is unset
// or empty.
std::string StoragePath();

}  // namespace fl::delivery

#endif  // FEEDING_LOGGER_DELIVERY_POINT_BUFFER_H_
