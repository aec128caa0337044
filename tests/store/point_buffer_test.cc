// The LevelDB point buffer: keys, batches, undecodable entries, durability,
// the directory lock and the buffer held by a process of its own.
#include "store/point_buffer.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "point/point_json.h"
#include "point/point_key.h"
#include "store/fault_env.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace fl::store {
namespace {

using fl::log::Level;
using fl::testing::TempDir;

point::DataPoint Point(int i) {
  point::DataPoint p;
  p.measurement = "logFeeding";
  p.time = "2024-05-01T12:34:56Z";
  p.value = i;
  p.tags = {{"feederName", "F"}, {"substrateName", "unknown"}};
  p.fields = point::PointFields{{"liquidVolume", i % 7}};
  return p;
}

std::vector<point::DataPoint> Points(int from, int count) {
  std::vector<point::DataPoint> points;
  for (int i = from; i < from + count; ++i) points.push_back(Point(i));
  return points;
}

// The stored form of a point: what a read pass gives back.
point::DataPoint ReadBack(const point::DataPoint& p) {
  return point::DecodePoint(point::EncodePoint(p).value()).value();
}

class PointBufferTest : public ::testing::Test {
 protected:
  std::unique_ptr<PointBuffer> Open(leveldb::Env* env = nullptr) {
    Result<std::unique_ptr<PointBuffer>> buffer = PointBuffer::Open(dir_.path() + "/db", env);
    EXPECT_TRUE(buffer.ok()) << buffer.error().message();
    return buffer.ok() ? std::move(buffer).value() : nullptr;
  }

  TempDir dir_;
};

// Only a store whose files are corrupt counts as damaged: other failures
// (a full disk) may pass, and the service opens the store again later.
TEST_F(PointBufferTest, OpenTellsADamagedStoreFromOneThatCannotBeWritten) {
  ASSERT_NE(Open(), nullptr);  // a store with its files, closed again
  struct Case {
    const char* name;
    bool fail_writes;
    const char* current;  // replaces the CURRENT file when set
    bool damaged;
  };
  for (const Case& c : {Case{"writes fail", true, nullptr, false},
                        Case{"CURRENT garbled", false, "MANIFEST-9", true}}) {
    SCOPED_TRACE(c.name);
    if (c.current != nullptr) fl::testing::WriteFile(dir_.path() + "/db/CURRENT", c.current);
    FaultEnv env;
    env.set_fail_writes(c.fail_writes);
    Result<std::unique_ptr<PointBuffer>> opened = PointBuffer::Open(dir_.path() + "/db", &env);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().IsCorruption(), c.damaged);
  }
}

TEST_F(PointBufferTest, EqualPointsShareOneEntry) {
  std::unique_ptr<PointBuffer> buffer = Open();
  ASSERT_TRUE(buffer->SavePoints({Point(1), Point(1)}).ok());
  ASSERT_TRUE(buffer->SavePoints({Point(1)}).ok());
  BufferedBatch batch = buffer->GetExistingPoints();
  ASSERT_EQ(batch.points.size(), 1u);
  EXPECT_EQ(batch.points[0], ReadBack(Point(1)));
  EXPECT_EQ(batch.keys[0], point::PointStorageKey(Point(1)));
}

TEST_F(PointBufferTest, SavesAndDeletesAreSyncedAndEmptyListsTouchNothing) {
  FaultEnv env;
  std::unique_ptr<PointBuffer> buffer = Open(&env);
  testing::LogCapture log;
  int syncs = env.syncs();
  ASSERT_TRUE(buffer->SavePoints({}).ok());
  ASSERT_TRUE(buffer->DeleteExistingPoints({}).ok());
  EXPECT_EQ(env.syncs(), syncs);
  EXPECT_TRUE(log.Lines().empty());

  ASSERT_TRUE(buffer->SavePoints(Points(0, 3)).ok());
  EXPECT_GT(env.syncs(), syncs);
  EXPECT_EQ(log.Lines(),
            (std::vector<testing::LoggedLine>{
                {Level::kInfo, "Saving points to the point buffer..., 3 points", false}}));

  syncs = env.syncs();
  ASSERT_TRUE(buffer->DeleteExistingPoints(buffer->GetExistingPoints()).ok());
  EXPECT_GT(env.syncs(), syncs);
  EXPECT_TRUE(buffer->GetExistingPoints().points.empty());
}

TEST_F(PointBufferTest, BacklogDrainsInBatchesWithNothingLostOrRepeated) {
  std::unique_ptr<PointBuffer> buffer = Open();
  ASSERT_TRUE(buffer->SavePoints(Points(0, 1500)).ok());
  ASSERT_TRUE(buffer->SavePoints(Points(1500, 1000)).ok());

  std::vector<size_t> sizes;
  std::set<std::string> keys;
  size_t taken = 0;
  for (BufferedBatch batch = buffer->GetExistingPoints(); !batch.points.empty();
       batch = buffer->GetExistingPoints()) {
    sizes.push_back(batch.points.size());
    ASSERT_EQ(batch.keys.size(), batch.points.size());
    for (size_t i = 0; i < batch.points.size(); ++i)
      EXPECT_EQ(batch.keys[i], point::PointStorageKey(batch.points[i]));
    EXPECT_TRUE(std::is_sorted(batch.keys.begin(), batch.keys.end()));
    keys.insert(batch.keys.begin(), batch.keys.end());
    taken += batch.points.size();
    ASSERT_TRUE(buffer->DeleteExistingPoints(batch).ok());
    ASSERT_LE(sizes.size(), 3u);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(taken, 2500u);
  std::set<std::string> saved;
  for (const point::DataPoint& p : Points(0, 2500)) saved.insert(point::PointStorageKey(p));
  EXPECT_EQ(keys, saved);
}

TEST_F(PointBufferTest, UndecodableEntryIsSkippedAndLeftInPlace) {
  const std::string db = dir_.path() + "/db";
  {
    std::unique_ptr<PointBuffer> buffer = Open();
    ASSERT_TRUE(buffer->SavePoints(Points(0, 20)).ok());
  }
  {
    // An entry in the middle of the key order whose value is not a point.
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), db, &raw).ok());
    ASSERT_TRUE(raw->Put(leveldb::WriteOptions(), "8", "{not json").ok());
    delete raw;
  }
  std::unique_ptr<PointBuffer> buffer = Open();
  testing::LogCapture log;
  BufferedBatch batch = buffer->GetExistingPoints();
  EXPECT_EQ(batch.points.size(), 20u);
  std::vector<testing::LoggedLine> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::kInfo);
  EXPECT_EQ(
      lines[0].message.rfind("Error getting existing points: entry 8 skipped: decoding point: ", 0),
      0u)
      << lines[0].message;

  ASSERT_TRUE(buffer->DeleteExistingPoints(batch).ok());
  EXPECT_TRUE(buffer->GetExistingPoints().points.empty());
  EXPECT_EQ(log.Lines().size(), 2u);  // still there, skipped again
}

TEST_F(PointBufferTest, PointWithInvalidUtf8IsDeletedUnderItsStoredKey) {
  std::unique_ptr<PointBuffer> buffer = Open();
  point::DataPoint odd = Point(1);
  odd.tags["feederName"] = "F\xff";
  ASSERT_TRUE(buffer->SavePoints({odd}).ok());
  BufferedBatch batch = buffer->GetExistingPoints();
  ASSERT_EQ(batch.points.size(), 1u);
  EXPECT_EQ(batch.points[0].tags["feederName"], "F\xef\xbf\xbd");
  EXPECT_NE(point::PointStorageKey(batch.points[0]), batch.keys[0]);
  ASSERT_TRUE(buffer->DeleteExistingPoints(batch).ok());
  EXPECT_TRUE(buffer->GetExistingPoints().points.empty());
}

// A named record lives beside the points: synced, kept across a restart,
// and never read, counted or deleted as a point.
TEST_F(PointBufferTest, RecordsAreKeptApartFromThePoints) {
  FaultEnv env;
  {
    std::unique_ptr<PointBuffer> buffer = Open(&env);
    ASSERT_TRUE(buffer->SavePoints(Points(0, 3)).ok());
    const int syncs = env.syncs();
    ASSERT_TRUE(buffer->PutRecord("taken-feeding", "{\"a\":1}").ok());
    EXPECT_GT(env.syncs(), syncs);
  }
  std::unique_ptr<PointBuffer> buffer = Open(&env);
  EXPECT_EQ(buffer->CountPoints(), 3u);
  BufferedBatch batch = buffer->GetExistingPoints();
  EXPECT_EQ(batch.points.size(), 3u);
  ASSERT_TRUE(buffer->DeleteExistingPoints(batch).ok());
  EXPECT_EQ(buffer->CountPoints(), 0u);
  EXPECT_EQ(*buffer->GetRecord("taken-feeding"), std::optional<std::string>("{\"a\":1}"));
  EXPECT_EQ(*buffer->GetRecord("other"), std::nullopt);

  const int syncs = env.syncs();
  ASSERT_TRUE(buffer->DeleteRecord("taken-feeding").ok());
  EXPECT_GT(env.syncs(), syncs);
  EXPECT_EQ(*buffer->GetRecord("taken-feeding"), std::nullopt);
  EXPECT_TRUE(buffer->DeleteRecord("taken-feeding").ok());
}

// A read pass for the backlog sender: at most so many points, leaving out
// the keys it is told to; and the points under given keys.
TEST_F(PointBufferTest, ReadsLeaveOutWhatTheyAreToldAndFindByKey) {
  std::unique_ptr<PointBuffer> buffer = Open();
  ASSERT_TRUE(buffer->SavePoints(Points(0, 10)).ok());
  const std::vector<std::string> all = buffer->GetExistingPoints().keys;
  ASSERT_EQ(all.size(), 10u);
  const std::set<std::string> skipped = {all[0], all[3], all[4]};
  BufferedBatch batch =
      buffer->ReadBatch(4, [&](const std::string& key) { return skipped.count(key) > 0; });
  EXPECT_EQ(batch.keys, (std::vector<std::string>{all[1], all[2], all[5], all[6]}));
  EXPECT_EQ(buffer->ReadBatch(0).points.size(), 1u);  // at least one

  BufferedBatch found = buffer->ReadKeys({all[7], "no-such-key", all[2]});
  EXPECT_EQ(found.keys, (std::vector<std::string>{all[7], all[2]}));
  ASSERT_EQ(found.points.size(), 2u);
  EXPECT_EQ(point::PointStorageKey(found.points[0]), all[7]);
}

// A point set aside keeps its note and stays out of the points; what is set
// aside sums up; a note may be renewed; the cloud's taking removes it (and
// the same point waiting again); putting back returns every point, with its
// records, but no entry that does not decode.
TEST_F(PointBufferTest, SetAsidePointsAreNotedSummedUpAndPutBack) {
  const std::string db = dir_.path() + "/db";
  const SystemTime t0 = std::chrono::system_clock::from_time_t(1715680800);
  {
    std::unique_ptr<PointBuffer> buffer = Open();
    std::vector<point::DataPoint> points = Points(0, 4);
    points[1].time = "2024-01-01T00:00:00Z";
    ASSERT_TRUE(buffer->SavePoints(points).ok());
  }
  {
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), db, &raw).ok());
    // Set aside by an earlier version: no note. And an entry that is no point.
    ASSERT_TRUE(raw->Put(leveldb::WriteOptions(), "~set-aside/0bad", "{not json").ok());
    delete raw;
  }
  std::unique_ptr<PointBuffer> buffer = Open();
  std::vector<std::string> keys = buffer->GetExistingPoints().keys;
  ASSERT_EQ(keys.size(), 4u);
  ASSERT_TRUE(buffer->PutRecord("refused/" + keys[0], "{}").ok());
  ASSERT_TRUE(
      buffer->SetAside(keys[0], {"refused by the cloud: x", t0}, {"refused/" + keys[0]}).ok());
  ASSERT_TRUE(
      buffer->SetAside(keys[1], {"refused by the cloud: y", t0 + std::chrono::hours(1)}).ok());
  ASSERT_TRUE(buffer->SetAside("missing", {"z", t0}).ok());
  EXPECT_EQ(buffer->CountPoints(), 2u);
  EXPECT_EQ(buffer->CountSetAside(), 3u);
  EXPECT_EQ(*buffer->GetRecord("refused/" + keys[0]), std::nullopt);

  SetAsideSummary summary = buffer->SummarizeSetAside();
  EXPECT_EQ(summary.count, 3u);
  EXPECT_EQ(summary.points, 2u);
  EXPECT_EQ(summary.why, "refused by the cloud: y");
  EXPECT_EQ(summary.least_note_at, t0);
  EXPECT_EQ(summary.oldest_point, std::optional<std::string>("2024-01-01T00:00:00Z"));
  std::vector<SetAsideEntry> entries = buffer->SetAsideEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].key, "0bad");
  EXPECT_FALSE(entries[0].point.has_value());
  EXPECT_FALSE(entries[0].note.has_value());

  ASSERT_TRUE(buffer->NoteSetAside({keys[0], keys[2]}, {"again", t0 + std::chrono::hours(2)}).ok());
  EXPECT_EQ(buffer->SummarizeSetAside().least_note_at, t0 + std::chrono::hours(1));
  EXPECT_EQ(buffer->CountSetAside(), 3u);  // a note for a key not aside is not written
  EXPECT_EQ(buffer->ReadSetAside({keys[0], keys[2]}).keys, (std::vector<std::string>{keys[0]}));

  // Taken by the cloud from aside while the same point waits again.
  ASSERT_TRUE(buffer->SavePoints({buffer->ReadSetAside({keys[1]}).points[0]}).ok());
  ASSERT_TRUE(buffer->DeleteSetAside({keys[1]}).ok());
  EXPECT_EQ(buffer->CountPoints(), 2u);
  EXPECT_EQ(buffer->CountSetAside(), 2u);

  Result<PutBack> put = buffer->PutBackSetAside("refused/");
  ASSERT_TRUE(put.ok()) << put.error().message();
  EXPECT_EQ(put->points, 1u);
  EXPECT_EQ(put->undecodable, 1u);
  EXPECT_EQ(buffer->CountPoints(), 3u);
  EXPECT_EQ(buffer->ReadKeys({keys[0]}).points.size(), 1u);
  EXPECT_EQ(buffer->CountSetAside(), 1u);
  EXPECT_EQ(buffer->SummarizeSetAside().why, "does not decode as a point");
  EXPECT_FALSE(buffer->SummarizeSetAside().least_note_at.has_value());
  EXPECT_TRUE(buffer->Records("set-aside-note/").empty());
}

TEST_F(PointBufferTest, RecordsAreListedByPrefix) {
  std::unique_ptr<PointBuffer> buffer = Open();
  ASSERT_TRUE(buffer->PutRecord("refused/b", "2").ok());
  ASSERT_TRUE(buffer->PutRecord("refused/a", "1").ok());
  ASSERT_TRUE(buffer->PutRecord("refusedx", "3").ok());
  ASSERT_TRUE(buffer->PutRecord("taken-feeding", "4").ok());
  using Records = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(buffer->Records("refused/"), (Records{{"refused/a", "1"}, {"refused/b", "2"}}));
  ASSERT_TRUE(buffer->DeleteExistingPoints({}, {"refused/a"}).ok());
  EXPECT_EQ(buffer->Records("refused/"), (Records{{"refused/b", "2"}}));
}

TEST_F(PointBufferTest, PointsSurviveARestart) {
  ASSERT_TRUE(Open()->SavePoints(Points(0, 5)).ok());
  EXPECT_EQ(Open()->GetExistingPoints().points.size(), 5u);
}

TEST_F(PointBufferTest, ClosedBufferRefusesWorkAndReleasesTheDirectory) {
  // At shutdown the main thread closes the buffer while the delivery thread may
  // still hold it.
  std::unique_ptr<PointBuffer> buffer = Open();
  ASSERT_TRUE(buffer->SavePoints({Point(1)}).ok());
  BufferedBatch batch = buffer->GetExistingPoints();
  buffer->Close();

  testing::LogCapture log;
  EXPECT_EQ(buffer->SavePoints({Point(2)}).message(), "point buffer is closed");
  EXPECT_EQ(log.Lines().back().message,
            "Error saving points to the point buffer: point buffer is closed");
  EXPECT_TRUE(buffer->GetExistingPoints().points.empty());
  EXPECT_EQ(buffer->DeleteExistingPoints(batch).message(), "point buffer is closed");
  EXPECT_EQ(Open()->GetExistingPoints().points.size(), 1u);
}

TEST_F(PointBufferTest, FailedWritesChangeNothing) {
  FaultEnv env;
  std::unique_ptr<PointBuffer> buffer = Open(&env);
  ASSERT_TRUE(buffer->SavePoints({Point(1)}).ok());
  env.set_fail_writes(true);

  testing::LogCapture log;
  Status saved = buffer->SavePoints(Points(2, 3));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(
      log.Lines(),
      (std::vector<testing::LoggedLine>{
          {Level::kInfo, "Saving points to the point buffer..., 3 points", false},
          {Level::kInfo, "Error saving points to the point buffer: " + saved.message(), false}}));
  BufferedBatch batch = buffer->GetExistingPoints();
  EXPECT_EQ(batch.points, (std::vector<point::DataPoint>{ReadBack(Point(1))}));

  testing::LogCapture quiet;
  EXPECT_FALSE(buffer->DeleteExistingPoints(batch).ok());
  EXPECT_TRUE(quiet.Lines().empty());
  EXPECT_EQ(buffer->GetExistingPoints().points.size(), 1u);
}

TEST_F(PointBufferTest, NotFiniteValueAbandonsTheWholeSave) {
  std::unique_ptr<PointBuffer> buffer = Open();
  point::DataPoint bad = Point(2);
  bad.value = HUGE_VAL;
  testing::LogCapture log;
  EXPECT_FALSE(buffer->SavePoints({Point(1), bad}).ok());
  EXPECT_EQ(
      log.StartingWith("Error saving points to the point buffer: json: unsupported value").size(),
      1u);
  EXPECT_TRUE(buffer->GetExistingPoints().points.empty());
}

TEST_F(PointBufferTest, OpenCreatesMissingParentsPrivately) {
  const std::string db = dir_.path() + "/a/b/db";
  ASSERT_TRUE(PointBuffer::Open(db).ok());
  for (const std::string& path : {dir_.path() + "/a", db}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
  }
}

TEST(StoragePathTest, TrimmedVariableOrDefault) {
  const char* name = "TARVO_FEEDING_LOGGER_STORAGE_PATH";
  const char* old = std::getenv(name);
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  const struct {
    std::optional<std::string> value;
    std::string path;
  } cases[] = {
      {std::nullopt, "./storage/feeding-logger-db"},
      {"", "./storage/feeding-logger-db"},
      {" \t ", "./storage/feeding-logger-db"},
      {" \t/data/my buffer\t \n", "/data/my buffer"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv(name, c.value->c_str(), 1);
    } else {
      unsetenv(name);
    }
    EXPECT_EQ(StoragePath(), c.path);
  }
  if (saved) {
    setenv(name, saved->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// The process-level cases run tests/store/point_buffer_driver.
class BufferProcessTest : public PointBufferTest {
 protected:
  std::unique_ptr<fl::testing::Subprocess> StartDriver() {
    return std::make_unique<fl::testing::Subprocess>(
        std::vector<std::string>{fl::testing::BinaryDir() + "/tests/store/point_buffer_driver",
                                 "save"},
        std::map<std::string, std::string>{
            {"TARVO_FEEDING_LOGGER_STORAGE_PATH", " " + dir_.path() + "/db "}},
        dir_ / "driver.out", dir_ / "driver.err");
  }
};

TEST_F(BufferProcessTest, SecondProcessOnTheDirectoryEndsAtStart) {
  std::unique_ptr<PointBuffer> held = Open();
  std::unique_ptr<fl::testing::Subprocess> driver = StartDriver();
  std::optional<fl::testing::ExitInfo> exit = driver->Wait(std::chrono::seconds(20));
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  EXPECT_NE(driver->Stderr().find("level=fatal"), std::string::npos) << driver->Stderr();
  EXPECT_NE(driver->Stderr().find("lock"), std::string::npos) << driver->Stderr();
  EXPECT_EQ(driver->Stdout(), "");
}

TEST_F(BufferProcessTest, SavedPointSurvivesSigkill) {
  std::unique_ptr<fl::testing::Subprocess> driver = StartDriver();
  ASSERT_TRUE(fl::testing::WaitUntil([&] { return driver->Stdout() == "saved\n"; },
                                     std::chrono::seconds(20)))
      << driver->Stderr();
  driver->Signal(SIGKILL);
  std::optional<fl::testing::ExitInfo> exit = driver->Wait(std::chrono::seconds(20));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->signal, SIGKILL);

  BufferedBatch batch = Open()->GetExistingPoints();
  ASSERT_EQ(batch.points.size(), 1u);
  EXPECT_EQ(batch.points[0].value, 57);
}

}  // namespace
}  // namespace fl::store
