/*
 * Drives a RotatingFile against real temporary directories and checks the files it leaves: names,
 * contents, modes and compressed backups. The fixture fixes what the results depend on, namely the
 * time zone, the umask and the clock, so that backup names and modes can be written out literally.
 * Cleanup of old backups runs apart from Write, so a test calls WaitForCleanup before it looks at
 * backups. The last test checks the error text for failures of single steps in preparing the file.
 */
#include "log/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "log/file_helpers.h"
#include "log/tz_scope.h"
#include "testing/testing.h"

namespace fl::log {
namespace {

using ::fl::testing::ReadFile;
using ::fl::testing::TempDir;
using ::fl::testing::WriteFile;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Small enough to fill by hand: two 40-byte lines and one of 20 bytes reach it exactly.
constexpr int64_t kLimit = 100;
const std::string kLine40(39, 'x');  // with its newline: 40 bytes

class RotatingFileTest : public ::testing::Test {
 protected:
  // The umask is a setting of the whole process and shapes the modes of new files, so it is fixed
  // at 022 here and the old value is put back by the destructor.
  RotatingFileTest() : tz_(kCentralEurope) { old_umask_ = ::umask(022); }
  ~RotatingFileTest() override { ::umask(old_umask_); }

  // 2024-05-14T08:00:00.123Z, 10:00:00.123 local.
  SystemTime now_ = SystemTime(std::chrono::seconds(1715673600)) + std::chrono::milliseconds(123);
  RotatingFileOptions Options(const std::string& filename) {
    RotatingFileOptions o;
    o.filename = filename;
    o.max_size = kLimit;
    // Reads now_ at the time of the call, so a test can move the clock after the file object is
    // built. The lambda holds the fixture's address, so the RotatingFile must not outlive the
    // fixture.
    o.clock = [this] { return now_; };
    return o;
  }

  TzScope tz_;
  mode_t old_umask_;
  TempDir dir_;
};

TEST_F(RotatingFileTest, CreatesFileAndDirectoriesAtTheFirstWrite) {
  const std::string filename = dir_ / "a/b/app.log";
  RotatingFile file(Options(filename));
  // Building the object must leave the disk untouched; directories and file appear with the first
  // line.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));  // nothing before the first write
  ASSERT_TRUE(file.Write("one\n").ok());
  ASSERT_TRUE(file.Write("two\n").ok());
  EXPECT_EQ(ReadFile(filename), "one\ntwo\n");
  EXPECT_EQ(fl::testing::FileMode(dir_ / "a"), 0744u);
  EXPECT_EQ(fl::testing::FileMode(dir_ / "a/b"), 0744u);
  EXPECT_EQ(fl::testing::FileMode(filename), 0644u);
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndCleansUpAfterOpening) {
  const std::string filename = dir_ / "app.log";
  WriteFile(filename, "before\n");
  // A backup left from the day before. It is well within the default 30 days and 10 backups, so
  // cleanup compresses it and does not delete it.
  WriteFile(dir_ / "app-2024-05-13T10-00-00.000.log", "yesterday\n");
  RotatingFile file(Options(filename));
  ASSERT_TRUE(file.Write("after\n").ok());
  file.WaitForCleanup();
  EXPECT_EQ(ReadFile(filename), "before\nafter\n");
  EXPECT_EQ(Names(dir_.path()),
            (std::set<std::string>{"app.log", "app-2024-05-13T10-00-00.000.log.gz"}));
}

TEST_F(RotatingFileTest, RotatesAnExistingFileThatTheLineWouldFill) {
  const std::string filename = dir_ / "app.log";
  WriteFile(filename, std::string(60, 'o'));
  RotatingFile file(Options(filename));
  // On opening, reaching the limit is enough to rotate: 60 + 40 = 100. A file that is already open
  // may be filled to exactly 100, as the next test shows.
  ASSERT_TRUE(file.Write(kLine40 + "\n").ok());  // 60 + 40 reaches the limit
  file.WaitForCleanup();
  EXPECT_EQ(ReadFile(filename), kLine40 + "\n");
  // The stamp in the name is local time with milliseconds: 08:00:00.123 UTC becomes 10-00-00.123
  // in summer time.
  EXPECT_EQ(Gunzip(dir_ / "app-2024-05-14T10-00-00.123.log.gz"), std::string(60, 'o'));
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldPassTheLimitAndCompressesTheBackup) {
  const std::string filename = dir_ / "app.log";
  RotatingFile file(Options(filename));
  ASSERT_TRUE(file.Write(kLine40 + "\n").ok());
  // Changed while the file is open, so that the mode checks at the end show that rotation takes
  // the mode from the file on disk and not from a default.
  ASSERT_TRUE(::chmod(filename.c_str(), 0600) == 0);
  ASSERT_TRUE(file.Write(kLine40 + "\n").ok());           // 80 bytes
  ASSERT_TRUE(file.Write("0123456789abcdefghi\n").ok());  // exactly 100: no rotation yet
  // Moves the clock between opening and rotating; the backup must carry the time of the rotation,
  // 10-00-01, and not that of the first write.
  now_ += std::chrono::seconds(1);
  ASSERT_TRUE(file.Write("next\n").ok());  // 105 would pass the limit
  file.WaitForCleanup();

  const std::string backup = dir_ / "app-2024-05-14T10-00-01.123.log.gz";
  EXPECT_EQ(Names(dir_.path()),
            (std::set<std::string>{"app.log", "app-2024-05-14T10-00-01.123.log.gz"}));
  EXPECT_TRUE(GzipAccepts(backup));
  EXPECT_EQ(Gunzip(backup), kLine40 + "\n" + kLine40 + "\n0123456789abcdefghi\n");
  EXPECT_EQ(ReadFile(filename), "next\n");
  EXPECT_EQ(fl::testing::FileMode(filename), 0600u);  // the new file keeps the old file's mode
  EXPECT_EQ(fl::testing::FileMode(backup), 0600u);
}

TEST_F(RotatingFileTest, RefusesALineLongerThanTheLimit) {
  const std::string filename = dir_ / "app.log";
  RotatingFile file(Options(filename));
  Status s = file.Write(std::string(kLimit + 1, 'x'));
  EXPECT_EQ(s.message(), "write length 101 exceeds maximum file size 100");
  EXPECT_FALSE(std::filesystem::exists(filename));
  // The refusal of 101 bytes leaves the object usable, and 100 bytes go into an empty file without
  // an error.
  EXPECT_TRUE(file.Write(std::string(kLimit, 'x')).ok());  // a line of exactly the limit fits
}

TEST_F(RotatingFileTest, KeepsTheProductLimitOfFiveMebibytes) {
  EXPECT_EQ(RotatingFileOptions().max_size, 5 * 1048576);
  EXPECT_EQ(RotatingFileOptions().cleanup.max_backups, 10);
  EXPECT_EQ(RotatingFileOptions().cleanup.max_age, std::chrono::hours(30 * 24));
  EXPECT_TRUE(RotatingFileOptions().cleanup.compress);
}

TEST_F(RotatingFileTest, ReportsEachFailureToPrepareTheFile) {
  const struct {
    const char* what;
    const char* name;  // of the log file, in a fresh directory
    // Runs before the RotatingFile is built and prepares the disk so that one given step fails.
    std::function<void(const std::string& dir, const std::string& filename)> arrange;
    std::string error_prefix;
    // The message is checked at both ends because the path in between contains the temporary
    // directory, whose name differs from run to run.
    std::string error_end;
  } cases[] = {
      {"directory cannot be made", "dangling/app.log",
       [](const std::string& dir, const std::string&) {
         // A link to nowhere: the directory is not found through it, yet its name is taken, so
         // mkdir reports that the file exists.
         std::filesystem::create_symlink(dir + "/nowhere", dir + "/dangling");
       },
       "can't make directories for new logfile: mkdir ", "/dangling: file exists"},
      {"file cannot be opened", "app.log",
       [](const std::string& dir, const std::string& f) {
         // Following the link finds no file, so the log counts as new; creating it then fails
         // because the directory "missing" does not exist.
         std::filesystem::create_symlink(dir + "/missing/app.log", f);
       },
       "can't open new logfile: open ", "/app.log: no such file or directory"},
      {"status cannot be read", "app.log",
       [](const std::string&, const std::string& f) { std::filesystem::create_symlink(f, f); },
       "error getting log file info: stat ", "/app.log: too many levels of symbolic links"},
      {"file cannot be moved to its backup name", "app.log",
       [](const std::string& dir, const std::string& f) {
         // A file already at the limit forces a rotation at the first write.
         WriteFile(f, std::string(kLimit, 'o'));
         // Occupies the exact backup name with a directory. It matches because the clock stands
         // still and the time zone is fixed.
         std::filesystem::create_directories(dir + "/app-2024-05-14T10-00-00.123.log/occupied");
       },
       "can't rename log file: rename ", "/app-2024-05-14T10-00-00.123.log: is a directory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string filename = dir / c.name;
    c.arrange(dir.path(), filename);
    RotatingFile file(Options(filename));
    Status s = file.Write("line\n");
    EXPECT_THAT(s.message(), StartsWith(c.error_prefix)) << c.what;
    EXPECT_THAT(s.message(), EndsWith(c.error_end)) << c.what;
  }
}

}  // namespace
}  // namespace fl::log
