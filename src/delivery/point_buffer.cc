#include "delivery/point_buffer.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "common/directories.h"
#include "common/strings.h"
#include "common/sys_error.h"
#include "delivery/point_json.h"
#include "delivery/point_key.h"
#include "log/logger.h"

namespace fl::delivery {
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

bool IsRecordKey(const leveldb::Slice& key) { return !key.empty() && key[0] == kRecordPrefix; }

std::string RecordKey(std::string_view name) { return kRecordPrefix + std::string(name); }

// The record that holds the entry set aside from the point key `key`.
constexpr char kSetAsideName[] = "set-aside/";
std::string SetAsideKey(std::string_view key) {
  return RecordKey(kSetAsideName) + std::string(key);
}
constexpr char kClosed[] = "point buffer is closed";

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
  options.block_cache = cache.get();
  options.max_open_files = kMaxOpenFiles;
  if (env != nullptr) options.env = env;
  leveldb::DB* db = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, dir, &db);
  if (!status.ok()) {
    return Error(status.IsCorruption() ? ErrorKind::kCorruption : ErrorKind::kOther,
                 status.ToString());
  }
  return std::unique_ptr<PointBuffer>(
      new PointBuffer(std::move(cache), std::unique_ptr<leveldb::DB>(db)));
}

PointBuffer::~PointBuffer() { Close(); }

void PointBuffer::Close() {
  MutexLock lock(&mu_);
  if (db_ == nullptr) return;
  db_->CompactRange(nullptr, nullptr);
  db_.reset();
}

Status PointBuffer::SavePoints(const std::vector<DataPoint>& points) {
  if (points.empty()) return OkStatus();
  log::Log().Info(StrCat("Saving points to the point buffer..., ", points.size(), " points"));
  Status saved = WriteAll(points);
  if (!saved.ok())
    log::Log().Info(StrCat("Error saving points to the point buffer: ", saved.message()));
  return saved;
}

Status PointBuffer::WriteAll(const std::vector<DataPoint>& points) {
  leveldb::WriteBatch batch;
  for (const DataPoint& point : points) {
    FL_ASSIGN_OR_RETURN(std::string value, EncodePoint(point));
    batch.Put(PointStorageKey(point), value);
  }
  MutexLock lock(&mu_);
  if (db_ == nullptr) return Error(kClosed);
  leveldb::Status status = db_->Write(SyncedWrite(), &batch);
  if (!status.ok()) return Error(status.ToString());
  return OkStatus();
}

BufferedBatch PointBuffer::GetExistingPoints() {
  BufferedBatch batch;
  MutexLock lock(&mu_);
  if (db_ == nullptr) return batch;
  const leveldb::Snapshot* snapshot = db_->GetSnapshot();
  leveldb::ReadOptions options;
  options.snapshot = snapshot;
  options.fill_cache = false;  // the entries read are deleted right after
  {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(options));
    for (it->SeekToFirst();
         it->Valid() && !IsRecordKey(it->key()) && batch.points.size() < kMaxBatchPoints;
         it->Next()) {
      Result<DataPoint> point =
          DecodePoint(std::string_view(it->value().data(), it->value().size()));
      if (!point.ok()) {
        log::Log().Info(StrCat("Error getting existing points: entry ", it->key().ToString(),
                               " skipped: ", point.error().message()));
        batch.undecodable_keys.push_back(it->key().ToString());
        continue;
      }
      batch.keys.push_back(it->key().ToString());
      batch.points.push_back(std::move(point).value());
    }
    if (!it->status().ok()) {
      log::Log().Info(StrCat("Error getting existing points: ", it->status().ToString()));
    }
  }
  db_->ReleaseSnapshot(snapshot);
  return batch;
}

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
    Result<DataPoint> point = DecodePoint(std::string_view(it->value().data(), it->value().size()));
    if (point.ok() && (!oldest.has_value() || point->time < *oldest)) oldest = point->time;
  }
  return oldest;
}

bool PointBuffer::HoldsPoint(const DataPoint& point) {
  MutexLock lock(&mu_);
  if (db_ == nullptr) return false;
  std::string value;
  return db_->Get(leveldb::ReadOptions(), PointStorageKey(point), &value).ok();
}

Status PointBuffer::SetAside(const std::string& key) {
  MutexLock lock(&mu_);
  if (db_ == nullptr) return Error(kClosed);
  std::string value;
  leveldb::Status status = db_->Get(leveldb::ReadOptions(), key, &value);
  if (status.IsNotFound()) return OkStatus();
  if (!status.ok()) return Error(status.ToString());
  leveldb::WriteBatch move;
  move.Delete(key);
  move.Put(SetAsideKey(key), value);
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
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) ++count;
  return count;
}

Status PointBuffer::DeleteExistingPoints(const BufferedBatch& batch) {
  if (batch.keys.empty()) return OkStatus();
  MutexLock lock(&mu_);
  if (db_ == nullptr) return Error(kClosed);
  leveldb::WriteBatch deletes;
  for (const std::string& key : batch.keys) deletes.Delete(key);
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

std::string StoragePath() {
  const char* value = std::getenv("TARVO_FEEDING_LOGGER_STORAGE_PATH");
  std::string_view path = value == nullptr ? std::string_view() : Trim(value);
  return path.empty() ? kDefaultStoragePath : std::string(path);
}

}  // namespace fl::delivery
