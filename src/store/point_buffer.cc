/*
 * Stores points and named records in one LevelDB database, where point keys sort first and keys
 * beginning with '~' follow. Passes over the points start at the first key and stop at the first
 * '~'. Entries set aside are records under a prefix of their own, moved there and back by write
 * batches that join each delete to its put. Operations on the store lock mu_ and test db_, which
 * Close leaves null: scans and key reads then come back empty, while writes and GetRecord return
 * an error.
 */
#include "store/point_buffer.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/directories.h"
#include "common/strings.h"
#include "common/sys_error.h"
#include "log/logger.h"
#include "point/point_json.h"
#include "point/point_key.h"

namespace fl::store {
namespace {

// Store settings for a small gateway. A buffer entry is about 250 bytes and a
// backlog is read once, in key order, and then deleted, so little memory buys
// little here.
constexpr size_t kWriteBufferSize = 1 << 20;  // memtable, 1 MiB (LevelDB's default: 4 MiB)
constexpr size_t kBlockCacheSize = 1 << 20;   // 1 MiB (default: 8 MiB)
constexpr int kMaxOpenFiles = 74;             // the least LevelDB accepts (default: 1000)

constexpr char kDefaultStoragePath[] = "./storage/feeding-logger-db";
// Named records are stored under this prefix, which sorts after the
// lower-case hexadecimal point keys: a pass over the points stops at it.
constexpr char kRecordPrefix = '~';

// LevelDB's default order compares bytes: hexadecimal digits end at 'f' (0x66) and '~' is 0x7e, so
// the first key for which this holds ends the points.
bool IsRecordKey(const leveldb::Slice& key) { return !key.empty() && key[0] == kRecordPrefix; }

std::string RecordKey(std::string_view name) { return kRecordPrefix + std::string(name); }

// The record that holds the entry set aside from the point key `key`, and
// the one that holds its note. The two prefixes differ before their '/', so
// a look at one never meets the other.
constexpr char kSetAsideName[] = "set-aside/";
constexpr char kSetAsideNoteName[] = "set-aside-note/";
// For the key 0bad this gives "~set-aside/0bad", and SetAsideNoteKey gives "~set-aside-note/0bad".
// As '-' (0x2d) sorts before '/' (0x2f), the notes lie ahead of the entries. An empty key gives
// the bare prefix, which the scans seek to.
std::string SetAsideKey(std::string_view key) {
  return RecordKey(kSetAsideName) + std::string(key);
}
std::string SetAsideNoteKey(std::string_view key) {
  return RecordKey(kSetAsideNoteName) + std::string(key);
}
constexpr char kClosed[] = "point buffer is closed";

// A note as stored: {"at":"2024-05-14T10:00:00Z","at_ms":1715680800123,
// "why":"..."}; "at_ms" (milliseconds since the Unix epoch) is the time, "at"
// the same for a person.
std::string EncodeNote(const SetAsideNote& note) {
  // Anything finer than a millisecond is dropped, so a note read back may differ slightly in time
  // from the one written.
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(note.at.time_since_epoch()).count();
  nlohmann::json doc = {{"why", note.why}, {"at", UtcRfc3339Seconds(note.at)}, {"at_ms", ms}};
  // With the default handler dump throws on text that is not valid UTF-8; replace puts U+FFFD in
  // its place, so a note with such a `why` can still be stored.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SetAsideNote> DecodeNote(std::string_view text) {
  // Without exceptions a parse failure yields a discarded value, which is not an object and so
  // ends at the next check.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto why = doc.find("why");
  auto at = doc.find("at_ms");
  if (why == doc.end() || !why->is_string() || at == doc.end() || !at->is_number_integer()) {
    return std::nullopt;
  }
  return SetAsideNote{why->get<std::string>(),
                      SystemTime(std::chrono::milliseconds(at->get<int64_t>()))};
}

std::string_view View(const leveldb::Slice& s) { return std::string_view(s.data(), s.size()); }

// With sync set, LevelDB flushes its log to disk before a write returns, which the promises about
// crashes and power loss rest on. A write made with default options would lose that guarantee.
const leveldb::WriteOptions& SyncedWrite() {
  static const leveldb::WriteOptions options = [] {
    leveldb::WriteOptions o;
    o.sync = true;
    return o;
  }();
  return options;
}

}  // namespace

PointBuffer::PointBuffer(std::unique_ptr<leveldb::Cache> cache, std::unique_ptr<leveldb::DB> db)
    : cache_(std::move(cache)), db_(std::move(db)) {}

Result<std::unique_ptr<PointBuffer>> PointBuffer::Open(const std::string& dir, leveldb::Env* env) {
  FL_RETURN_IF_ERROR(MakeDirectories(dir, 0700));
  std::unique_ptr<leveldb::Cache> cache(leveldb::NewLRUCache(kBlockCacheSize));
  leveldb::Options options;
  options.create_if_missing = true;
  options.compression = leveldb::kSnappyCompression;
  options.write_buffer_size = kWriteBufferSize;
  // LevelDB does not take ownership of the cache, so it has to outlive the store; both move into
  // the PointBuffer together below.
  options.block_cache = cache.get();
  options.max_open_files = kMaxOpenFiles;
  if (env != nullptr) options.env = env;
  leveldb::DB* db = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, dir, &db);
  // On failure db stays null and the cache is freed on return. Corruption gets its own kind so
  // that a caller can tell it from a failure that may pass, such as a held lock.
  if (!status.ok()) {
    return Error(status.IsCorruption() ? ErrorKind::kCorruption : ErrorKind::kOther,
                 status.ToString());
  }
  return std::unique_ptr<PointBuffer>(
      new PointBuffer(std::move(cache), std::unique_ptr<leveldb::DB>(db)));
}

PointBuffer::~PointBuffer() { Close(); }

// May be called more than once: the destructor calls it again and finds db_ null. Null for both
// bounds makes CompactRange cover the whole key range. mu_ is held throughout, so other threads
// wait until compaction ends and then see a closed buffer.
void PointBuffer::Close() {
  MutexLock lock(&mu_);
  if (db_ == nullptr) return;
  db_->CompactRange(nullptr, nullptr);
  db_.reset();
}

Status PointBuffer::SavePoints(const std::vector<point::DataPoint>& points) {
  if (points.empty()) return OkStatus();
  log::Log().Info(StrCat("Saving points to the point buffer..., ", points.size(), " points"));
  Status saved = WriteAll(points);
  if (!saved.ok())
    log::Log().Info(StrCat("Error saving points to the point buffer: ", saved.message()));
  return saved;
}

Status PointBuffer::WriteAll(const std::vector<point::DataPoint>& points) {
  leveldb::WriteBatch batch;
  // Encoding runs before the lock and the write, so one point that fails to encode leaves the
  // store untouched. Points in the list that share a key end as one entry, holding the last value.
  for (const point::DataPoint& point : points) {
    FL_ASSIGN_OR_RETURN(std::string value, point::EncodePoint(point));
    batch.Put(point::PointStorageKey(point), value);
  }
  MutexLock lock(&mu_);
  if (db_ == nullptr) return Error(kClosed);
  leveldb::Status status = db_->Write(SyncedWrite(), &batch);
  if (!status.ok()) return Error(status.ToString());
  return OkStatus();
}

BufferedBatch PointBuffer::GetExistingPoints() { return ReadBatch(kMaxBatchPoints); }

BufferedBatch PointBuffer::ReadBatch(size_t max_points,
                                     const std::function<bool(const std::string&)>& skip) {
  BufferedBatch batch;
  // A limit of 0 becomes 1; otherwise the pass would end at once and look like an empty store.
  max_points = std::max<size_t>(max_points, 1);
  MutexLock lock(&mu_);
  if (db_ == nullptr) return batch;
  const leveldb::Snapshot* snapshot = db_->GetSnapshot();
  leveldb::ReadOptions options;
  options.snapshot = snapshot;
  options.fill_cache = false;  // the entries read are deleted right after
  {
    // The inner block destroys the iterator before the snapshot it reads from is released.
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(options));
    std::string key;
    // Only decoded points count towards the limit. With max_points 2 and entries A (undecodable),
    // B, C and D, the pass names A in undecodable_keys, returns B and C, and stops at D.
    for (it->SeekToFirst();
         it->Valid() && !IsRecordKey(it->key()) && batch.points.size() < max_points; it->Next()) {
      if (skip) {
        key.assign(it->key().data(), it->key().size());
        // This test comes before decoding, so an entry left out by `skip` is neither logged nor
        // named in undecodable_keys.
        if (skip(key)) continue;
      }
      Result<point::DataPoint> point =
          point::DecodePoint(std::string_view(it->value().data(), it->value().size()));
      if (!point.ok()) {
        log::Log().Info(StrCat("Error getting existing points: entry ", it->key().ToString(),
                               " skipped: ", point.error().message()));
        batch.undecodable_keys.push_back(it->key().ToString());
        continue;
      }
      // The key is copied because the iterator's slice is valid only until it moves. Key and point
      // are added together, which keeps both lists aligned by index.
      batch.keys.push_back(it->key().ToString());
      batch.points.push_back(std::move(point).value());
    }
    // Valid() turns false on a read error as well as at the end of the store; only the status
    // tells the two apart.
    if (!it->status().ok()) {
      log::Log().Info(StrCat("Error getting existing points: ", it->status().ToString()));
    }
  }
  db_->ReleaseSnapshot(snapshot);
  return batch;
}

BufferedBatch PointBuffer::ReadKeys(const std::vector<std::string>& keys) {
  return ReadUnder(keys, "");
}

BufferedBatch PointBuffer::ReadSetAside(const std::vector<std::string>& keys) {
  return ReadUnder(keys, SetAsideKey(""));
}

// Looks up each key by itself, so the result follows the order of `keys`, and a key given twice
// yields its point twice. The batch holds the keys as given, without the prefix, the form that
// DeleteSetAside and NoteSetAside expect.
BufferedBatch PointBuffer::ReadUnder(const std::vector<std::string>& keys,
                                     const std::string& prefix) {
  BufferedBatch batch;
  MutexLock lock(&mu_);
  if (db_ == nullptr) return batch;
  const leveldb::Snapshot* snapshot = db_->GetSnapshot();
  leveldb::ReadOptions options;
  options.snapshot = snapshot;
  std::string value;
  for (const std::string& key : keys) {
    leveldb::Status status = db_->Get(options, prefix + key, &value);
    if (!status.ok()) {
      // A missing key is passed over silently, while another failure is logged and then passed
      // over too. A key absent from the batch is therefore no proof that the store lacks it.
      if (!status.IsNotFound()) {
        log::Log().Info(StrCat("Error getting existing points: ", status.ToString()));
      }
      continue;
    }
    Result<point::DataPoint> point = point::DecodePoint(value);
    if (!point.ok()) {
      log::Log().Info(StrCat("Error getting existing points: entry ", key,
                             " skipped: ", point.error().message()));
      batch.undecodable_keys.push_back(key);
      continue;
    }
    batch.keys.push_back(key);
    batch.points.push_back(std::move(point).value());
  }
  db_->ReleaseSnapshot(snapshot);
  return batch;
}

// Walks the point entries one by one, so the cost grows with the backlog. Values are not decoded,
// and entries that do not decode are counted too.
size_t PointBuffer::CountPoints() {
  MutexLock lock(&mu_);
  if (db_ == nullptr) return 0;
  leveldb::ReadOptions options;
  options.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(options));
  size_t count = 0;
  for (it->SeekToFirst(); it->Valid() && !IsRecordKey(it->key()); it->Next()) ++count;
  return count;
}

std::optional<std::string> PointBuffer::OldestPointTime() {
  MutexLock lock(&mu_);
  if (db_ == nullptr) return std::nullopt;
  leveldb::ReadOptions options;
  options.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(options));
  std::optional<std::string> oldest;
  for (it->SeekToFirst(); it->Valid() && !IsRecordKey(it->key()); it->Next()) {
    Result<point::DataPoint> point =
        point::DecodePoint(std::string_view(it->value().data(), it->value().size()));
    // Compares the times as text, since key order is not taken to be time order:
    // "2024-05-01T12:00:02Z" is less than "2024-05-01T12:00:10Z" because '0' comes before '1'.
    // Entries that do not decode have no say.
    if (point.ok() && (!oldest.has_value() || point->time < *oldest)) oldest = point->time;
  }
  return oldest;
}

bool PointBuffer::HoldsPoint(const point::DataPoint& point) {
  MutexLock lock(&mu_);
  if (db_ == nullptr) return false;
  std::string value;
  // Only the key is looked up; the stored value is not compared. A read error gives false, the
  // same as a missing entry.
  return db_->Get(leveldb::ReadOptions(), point::PointStorageKey(point), &value).ok();
}

Status PointBuffer::SetAside(const std::string& key, const SetAsideNote& note,
                             const std::vector<std::string>& records) {
  MutexLock lock(&mu_);
  if (db_ == nullptr) return Error(kClosed);
  std::string value;
  leveldb::Status status = db_->Get(leveldb::ReadOptions(), key, &value);
  // The named records are left in place too in this case, because the batch that deletes them is
  // not built.
  if (status.IsNotFound()) return OkStatus();
  if (!status.ok()) return Error(status.ToString());
  // The value moves as raw bytes, so an entry that does not decode is kept exactly. As one batch,
  // a crash leaves the entry either waiting or aside, never in both places or neither. mu_ is held
  // from the read to the write, so no other thread can change the entry in between.
  leveldb::WriteBatch move;
  move.Delete(key);
  move.Put(SetAsideKey(key), value);
  move.Put(SetAsideNoteKey(key), EncodeNote(note));
  for (const std::string& name : records) move.Delete(RecordKey(name));
  status = db_->Write(SyncedWrite(), &move);
  if (!status.ok()) return Error(status.ToString());
  return OkStatus();
}

size_t PointBuffer::CountSetAside() {
  MutexLock lock(&mu_);
  if (db_ == nullptr) return 0;
  const std::string prefix = SetAsideKey("");
  leveldb::ReadOptions options;
  options.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(options));
  size_t count = 0;
  // Seek lands on the first key at or after the prefix, and the entries sharing it are contiguous.
  // Notes have a different prefix and are not counted.
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) ++count;
  return count;
}

std::vector<SetAsideEntry> PointBuffer::SetAsideEntries(size_t max) {
  std::vector<SetAsideEntry> entries;
  MutexLock lock(&mu_);
  if (db_ == nullptr) return entries;
  const leveldb::Snapshot* snapshot = db_->GetSnapshot();
  leveldb::ReadOptions options;
  options.snapshot = snapshot;
  options.fill_cache = false;
  {
    const std::string prefix = SetAsideKey("");
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(options));
    std::string note;
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix) && entries.size() < max;
         it->Next()) {
      SetAsideEntry entry;
      // Drops the 11 characters of "~set-aside/", so "~set-aside/0bad" is listed as "0bad".
      entry.key = std::string(View(it->key()).substr(prefix.size()));
      Result<point::DataPoint> point = point::DecodePoint(View(it->value()));
      if (point.ok()) entry.point = std::move(point).value();
      // Read from the same snapshot as the entry, so the two belong together. A note that is
      // missing or does not decode leaves entry.note empty; the entry is still listed.
      if (db_->Get(options, SetAsideNoteKey(entry.key), &note).ok()) entry.note = DecodeNote(note);
      entries.push_back(std::move(entry));
    }
  }
  db_->ReleaseSnapshot(snapshot);
  return entries;
}

// Makes one pass over a copy of the entries; SetAsideEntries does the locking, so none is taken
// here. For three points, with notes "a" at 10:00 and "b" at 11:00 and one without a note, `why`
// is "b" and least_note_at is the Unix epoch.
SetAsideSummary PointBuffer::SummarizeSetAside() {
  SetAsideSummary summary;
  std::optional<SystemTime> last_note;
  for (const SetAsideEntry& entry : SetAsideEntries()) {
    ++summary.count;
    // With equal note times the entry later in key order wins. Entries that do not decode take
    // part here, though they are left out of the point figures below.
    if (entry.note.has_value() && (!last_note.has_value() || entry.note->at >= *last_note)) {
      last_note = entry.note->at;
      summary.why = entry.note->why;
    }
    if (!entry.point.has_value()) continue;
    ++summary.points;
    if (!summary.oldest_point.has_value() || entry.point->time < *summary.oldest_point) {
      summary.oldest_point = entry.point->time;
    }
    const SystemTime at = entry.note.has_value() ? entry.note->at : SystemTime{};
    if (!summary.least_note_at.has_value() || at < *summary.least_note_at) {
      summary.least_note_at = at;
    }
  }
  // Entries set aside without a note, by an earlier version: the cloud
  // refused them, or they do not decode.
  if (summary.count > 0 && summary.why.empty()) {
    // A latest note whose own text is empty gets this fallback as well.
    summary.why = summary.points > 0 ? "refused by the cloud" : "does not decode as a point";
  }
  return summary;
}

Status PointBuffer::DeleteSetAside(const std::vector<std::string>& keys) {
  if (keys.empty()) return OkStatus();
  MutexLock lock(&mu_);
  if (db_ == nullptr) return Error(kClosed);
  leveldb::WriteBatch deletes;
  for (const std::string& key : keys) {
    deletes.Delete(SetAsideKey(key));
    deletes.Delete(SetAsideNoteKey(key));
    deletes.Delete(key);
  }
  leveldb::Status status = db_->Write(SyncedWrite(), &deletes);
  if (!status.ok()) return Error(status.ToString());
  return OkStatus();
}

Status PointBuffer::NoteSetAside(const std::vector<std::string>& keys, const SetAsideNote& note) {
  if (keys.empty()) return OkStatus();
  const std::string text = EncodeNote(note);
  MutexLock lock(&mu_);
  if (db_ == nullptr) return Error(kClosed);
  leveldb::WriteBatch notes;
  std::string value;
  for (const std::string& key : keys) {
    // A note is written only where its entry still exists; otherwise it would stay behind with no
    // entry to belong to. The lock keeps the entry in place until the write.
    if (db_->Get(leveldb::ReadOptions(), SetAsideKey(key), &value).ok()) {
      notes.Put(SetAsideNoteKey(key), text);
    }
  }
  leveldb::Status status = db_->Write(SyncedWrite(), &notes);
  if (!status.ok()) return Error(status.ToString());
  return OkStatus();
}

Result<PutBack> PointBuffer::PutBackSetAside(std::string_view record_prefix) {
  MutexLock lock(&mu_);
  if (db_ == nullptr) return Error(kClosed);
  PutBack put;
  leveldb::WriteBatch moves;
  {
    const std::string prefix = SetAsideKey("");
    leveldb::ReadOptions options;
    options.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(options));
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      const std::string key(View(it->key()).substr(prefix.size()));
      // A key that is empty or begins with '~' cannot go back among the points: "~set-aside/~x"
      // would become "~x", a named record. Such entries stay aside and are counted with the
      // undecodable ones.
      if (key.empty() || key[0] == kRecordPrefix || !point::DecodePoint(View(it->value())).ok()) {
        ++put.undecodable;
        continue;
      }
      // Replaces a waiting point already stored under the same key. The batch copies keys and
      // values, so the iterator may move on before the write.
      moves.Put(key, it->value());
      moves.Delete(it->key());
      moves.Delete(SetAsideNoteKey(key));
      // Record prefix "p/" and key "0a" delete "~p/0a". An empty prefix means that no records are
      // to go, so nothing is deleted for it.
      if (!record_prefix.empty()) moves.Delete(RecordKey(StrCat(record_prefix, key)));
      ++put.points;
    }
    // A scan cut short by a read error returns before the write, so the moves gathered so far are
    // dropped and nothing changes.
    if (!it->status().ok()) return Error(it->status().ToString());
  }
  if (put.points == 0) return put;
  leveldb::Status status = db_->Write(SyncedWrite(), &moves);
  if (!status.ok()) return Error(status.ToString());
  return put;
}

Status PointBuffer::DeleteExistingPoints(const BufferedBatch& batch,
                                         const std::vector<std::string>& records) {
  if (batch.keys.empty() && records.empty()) return OkStatus();
  MutexLock lock(&mu_);
  if (db_ == nullptr) return Error(kClosed);
  leveldb::WriteBatch deletes;
  // Only batch.keys are deleted; entries named in undecodable_keys stay in the store.
  for (const std::string& key : batch.keys) deletes.Delete(key);
  for (const std::string& name : records) deletes.Delete(RecordKey(name));
  leveldb::Status status = db_->Write(SyncedWrite(), &deletes);
  if (!status.ok()) return Error(status.ToString());
  return OkStatus();
}

Status PointBuffer::PutRecord(std::string_view name, std::string_view value) {
  MutexLock lock(&mu_);
  if (db_ == nullptr) return Error(kClosed);
  leveldb::Status status =
      db_->Put(SyncedWrite(), RecordKey(name), leveldb::Slice(value.data(), value.size()));
  if (!status.ok()) return Error(status.ToString());
  return OkStatus();
}

Result<std::optional<std::string>> PointBuffer::GetRecord(std::string_view name) {
  MutexLock lock(&mu_);
  if (db_ == nullptr) return Error(kClosed);
  std::string value;
  leveldb::Status status = db_->Get(leveldb::ReadOptions(), RecordKey(name), &value);
  // Absence is a success with an empty optional, so that callers can tell it from a failed read.
  if (status.IsNotFound()) return std::optional<std::string>();
  if (!status.ok()) return Error(status.ToString());
  return std::optional<std::string>(std::move(value));
}

Status PointBuffer::DeleteRecord(std::string_view name) {
  MutexLock lock(&mu_);
  if (db_ == nullptr) return Error(kClosed);
  leveldb::Status status = db_->Delete(SyncedWrite(), RecordKey(name));
  if (!status.ok()) return Error(status.ToString());
  return OkStatus();
}

std::vector<std::pair<std::string, std::string>> PointBuffer::Records(std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> records;
  MutexLock lock(&mu_);
  if (db_ == nullptr) return records;
  const std::string start = RecordKey(prefix);
  leveldb::ReadOptions options;
  options.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(options));
  for (it->Seek(start); it->Valid() && it->key().starts_with(start); it->Next()) {
    // Drops the leading '~', giving names that GetRecord and DeleteRecord accept. An empty
    // `prefix` lists all records, including entries set aside and their notes.
    records.emplace_back(std::string(View(it->key()).substr(1)), it->value().ToString());
  }
  return records;
}

std::string StoragePath() {
  const char* value = std::getenv("TARVO_FEEDING_LOGGER_STORAGE_PATH");
  // An unset variable gives a null pointer, which must not be turned into a string_view, so it is
  // treated as empty text.
  std::string_view path = value == nullptr ? std::string_view() : Trim(value);
  return path.empty() ? kDefaultStoragePath : std::string(path);
}

}  // namespace fl::store
