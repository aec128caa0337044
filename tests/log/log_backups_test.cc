#include "log/log_backups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "log/file_helpers.h"
#include "log/tz_scope.h"
#include "testing/testing.h"

namespace fl::log {
namespace {

using ::fl::testing::ReadFile;
using ::fl::testing::TempDir;
using ::fl::testing::WriteFile;
using std::chrono::hours;
using std::chrono::milliseconds;

class LogBackupsTest : public ::testing::Test {
 protected:
  LogBackupsTest() : tz_(kCentralEurope) {}

  // 2024-05-14T08:00:00Z, 10:00:00 local.
  const SystemTime now_ = SystemTime(std::chrono::seconds(1715673600));
  std::string PathAt(SystemTime t) { return BackupName(dir_ / "app.log", t); }
  std::string Name(SystemTime t) { return std::filesystem::path(PathAt(t)).filename().string(); }

  TzScope tz_;
  TempDir dir_;
};

TEST_F(LogBackupsTest, BackupNamesUseLocalTimeWithMilliseconds) {
  const struct {
    std::string filename;
    SystemTime time;
    std::string backup;
  } cases[] = {
      {"/var/log/tarvo-feeding-logger/tarvo-feeding-logger.log", now_,
       "/var/log/tarvo-feeding-logger/tarvo-feeding-logger-2024-05-14T10-00-00.000.log"},
      {"./log/tarvo-feeding-logger.log", now_ + milliseconds(7),
       "./log/tarvo-feeding-logger-2024-05-14T10-00-00.007.log"},
      {"app", SystemTime(std::chrono::seconds(1704585599)) + milliseconds(999),  // winter
       "./app-2024-01-07T00-59-59.999"},
  };
  for (const auto& c : cases) EXPECT_EQ(BackupName(c.filename, c.time), c.backup);
}

TEST_F(LogBackupsTest, ListsOnlyBackupsOfTheFileNewestFirst) {
  WriteFile(PathAt(now_ - hours(2)), "");
  WriteFile(PathAt(now_ - hours(1)) + ".gz", "");
  WriteFile(PathAt(now_ - hours(3)), "");
  for (const char* other : {"app.log", "other-2024-05-14T10-00-00.000.log", "app-yesterday.log",
                            "app-2024-13-14T10-00-00.000.log", "app-2024-05-14T10-00-00.000.txt"}) {
    WriteFile(dir_ / other, "");
  }
  std::filesystem::create_directory(PathAt(now_));  // a directory is no backup

  Result<std::vector<Backup>> backups = ListBackups(dir_ / "app.log");
  ASSERT_TRUE(backups.ok()) << backups.error().message();
  ASSERT_EQ(backups->size(), 3u);
  EXPECT_EQ((*backups)[0].path, PathAt(now_ - hours(1)) + ".gz");
  EXPECT_TRUE((*backups)[0].compressed);
  EXPECT_EQ((*backups)[0].time, now_ - hours(1));
  EXPECT_EQ((*backups)[1].path, PathAt(now_ - hours(2)));
  EXPECT_EQ((*backups)[2].path, PathAt(now_ - hours(3)));
}

TEST_F(LogBackupsTest, KeepsTheNewestTenCountingABackupAndItsGzipAsOne) {
  std::set<std::string> expected = {"app.log"};
  WriteFile(dir_ / "app.log", "current");
  for (int i = 1; i <= 12; ++i) {
    SystemTime t = now_ - hours(i);
    WriteFile(PathAt(t) + (i % 2 == 0 ? ".gz" : ""), "");
    if (i <= 10) expected.insert(Name(t) + (i % 2 == 0 ? ".gz" : ""));
  }
  WriteFile(PathAt(now_ - hours(3)) + ".gz", "");  // the 3rd newest in both forms
  expected.insert(Name(now_ - hours(3)) + ".gz");

  CleanupRules rules;
  rules.compress = false;
  ASSERT_TRUE(CleanUpBackups(dir_ / "app.log", rules, now_).ok());
  EXPECT_EQ(Names(dir_.path()), expected);
}

TEST_F(LogBackupsTest, DeletesBackupsOlderThanThirtyDays) {
  const SystemTime young = now_ - hours(30 * 24) + milliseconds(1);
  const SystemTime old = now_ - hours(30 * 24) - milliseconds(1);
  WriteFile(PathAt(young), "");
  WriteFile(PathAt(old), "");
  WriteFile(PathAt(old - hours(24)) + ".gz", "");
  CleanupRules rules;
  rules.compress = false;
  ASSERT_TRUE(CleanUpBackups(dir_ / "app.log", rules, now_).ok());
  EXPECT_EQ(Names(dir_.path()), std::set<std::string>{Name(young)});
}

TEST_F(LogBackupsTest, CompressesRemainingBackupsWithTheirMode) {
  const std::string content = "time=\"Tue, 14 May 2024 10:00:00 +0200\" level=info msg=x\n";
  WriteFile(PathAt(now_ - hours(1)), content);
  ASSERT_EQ(::chmod(PathAt(now_ - hours(1)).c_str(), 0640), 0);
  WriteFile(PathAt(now_ - hours(2)) + ".gz", "already compressed");

  ASSERT_TRUE(CleanUpBackups(dir_ / "app.log", CleanupRules(), now_).ok());
  const std::string gz = PathAt(now_ - hours(1)) + ".gz";
  EXPECT_EQ(Names(dir_.path()),
            (std::set<std::string>{Name(now_ - hours(1)) + ".gz", Name(now_ - hours(2)) + ".gz"}));
  EXPECT_TRUE(GzipAccepts(gz));
  EXPECT_EQ(Gunzip(gz), content);
  EXPECT_EQ(fl::testing::FileMode(gz), 0640u);
  EXPECT_EQ(ReadFile(PathAt(now_ - hours(2)) + ".gz"), "already compressed");
}

TEST_F(LogBackupsTest, FailedCompressionLeavesNoPartialGzip) {
  // A directory opens for reading but fails at the first read, after the
  // ".gz" file has been created.
  const std::string unreadable = PathAt(now_);
  std::filesystem::create_directory(unreadable);
  Status s = CompressBackup(unreadable);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(std::filesystem::exists(unreadable + ".gz"));
  EXPECT_TRUE(std::filesystem::is_directory(unreadable));

  EXPECT_FALSE(CompressBackup(dir_ / "missing.log").ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.log.gz"));
}

}  // namespace
}  // namespace fl::log
