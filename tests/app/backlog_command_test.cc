// `feeding-logger backlog [--resend]` on a point buffer no service holds, or
// one that another process holds: what it shows, what it puts back, and
// when it refuses. (Asking a running service is played by the process test
// tests/e2e/backlog_e2e_test.cc.)
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "point/test_points.h"
#include "store/point_buffer.h"
#include "testing/testing.h"

namespace fl::app {
namespace {

using fl::testing::Contains;

// The result of one command run. `status` is optional, so comparing it with a number also fails
// when the command line gave no status.
struct CommandRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Points the storage variable at a fresh temporary directory, so that the command and the helpers
// work on the same store. The command runs inside the test process, which means the test must not
// hold the store open during a run.
class BacklogCommand : public ::testing::Test {
 protected:
  BacklogCommand() : dir_(temp_ / "db") {
    ::setenv("TARVO_FEEDING_LOGGER_STORAGE_PATH", dir_.c_str(), 1);
  }
  ~BacklogCommand() override { ::unsetenv("TARVO_FEEDING_LOGGER_STORAGE_PATH"); }

  CommandRun RunWith(std::vector<const char*> args) {
    args.insert(args.begin(), {"feeding-logger", "backlog"});
    std::ostringstream out, err;
    std::optional<int> status =
        HandleCommandLine(static_cast<int>(args.size()), args.data(), out, err);
    return {status, out.str(), err.str()};
  }

  // Two points waiting (values 0, 1), two set aside (2, 3) and an entry set
  // aside that does not decode.
  void Fill() {
    {
      // The inner block closes this buffer before the raw open below; LevelDB allows only one open
      // handle on a directory.
      auto buffer = store::PointBuffer::Open(dir_);
      ASSERT_TRUE(buffer.ok()) << buffer.error().message();
      ASSERT_TRUE((*buffer)->SavePoints(point::BacklogPoints(4)).ok());
      store::BufferedBatch all = (*buffer)->GetExistingPoints();
      for (size_t i = 0; i < all.points.size(); ++i) {
        // Of the values 0 to 3, 0 and 1 stay waiting while 2 and 3 are set aside.
        if (all.points[i].value < 2) continue;
        ASSERT_TRUE((*buffer)
                        ->SetAside(all.keys[i], {"refused by the cloud: tarvo api returned status "
                                                 "400 Bad Request",
                                                 std::chrono::system_clock::now()})
                        .ok());
      }
    }
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), dir_, &raw).ok());
    // Written through LevelDB directly, because SavePoints stores only encoded points. The key
    // must match the set-aside prefix in point_buffer.cc; no note goes with it.
    ASSERT_TRUE(raw->Put(leveldb::WriteOptions(), "~set-aside/0bad", "not a point").ok());
    // Closes the store and gives up its lock, so the command can open it.
    delete raw;
  }

  // The temporary buffer is destroyed at the end of the statement, which closes the store again
  // before the next open.
  size_t Waiting() { return store::PointBuffer::Open(dir_).value()->CountPoints(); }
  size_t SetAside() { return store::PointBuffer::Open(dir_).value()->CountSetAside(); }

  fl::testing::TempDir temp_;
  // Declared after temp_, since members are initialised in this order and the path is built from
  // temp_.
  const std::string dir_;
};

TEST_F(BacklogCommand, ListsThenPutsBackTheSetAsidePointsOfAStoppedService) {
  Fill();
  CommandRun shown = RunWith({});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(Contains(shown.out, dir_ + ": 2 points waiting, the oldest ")) << shown.out;
  // The count of 3 includes the entry that does not decode. The reason comes from a noted point,
  // as the undecodable entry has no note to offer.
  EXPECT_TRUE(Contains(shown.out,
                       ", 3 points set aside (refused by the cloud: tarvo api returned status 400 "
                       "Bad Request), the oldest "))
      << shown.out;
  EXPECT_TRUE(Contains(shown.out, "put them back with `feeding-logger backlog --resend`"))
      << shown.out;
  EXPECT_TRUE(Contains(shown.out, "  set aside: 0bad (does not decode as a point)\n")) << shown.out;
  EXPECT_TRUE(Contains(shown.out, " logFeeding 2024-05-01T12:00:02Z: refused by the cloud: "))
      << shown.out;
  EXPECT_EQ(Waiting(), 2u);  // looking changes nothing

  CommandRun put = RunWith({"--resend"});
  EXPECT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(put.out,
            "Put back 2 set-aside points; 1 entries that do not decode as points stay "
            "aside in " +
                dir_ + "; the service sends them when it starts\n");
  // The 2 points already waiting and the 2 put back make 4; of the 3 entries aside, only the
  // undecodable one remains.
  EXPECT_EQ(Waiting(), 4u);
  EXPECT_EQ(SetAside(), 1u);

  // With only the undecodable entry left there is nothing to move, and that still counts as
  // success.
  CommandRun again = RunWith({"--resend"});
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(Contains(again.out, "No set-aside points to put back")) << again.out;
}

// A store another process holds is never opened; only the service is asked.
// A stopped store is opened only by its directory's owner. Unknown words
// are a usage error.
TEST_F(BacklogCommand, RefusesWhatItMustNotDo) {
  Fill();
  {
    fl::testing::Subprocess holder(
        {fl::testing::BinaryDir() + "/tests/store/point_buffer_driver", "save"},
        {{"TARVO_FEEDING_LOGGER_STORAGE_PATH", dir_}}, temp_ / "holder.out", temp_ / "holder.err");
    // Waits until the driver reports its save; run any earlier, the command might find the store
    // not yet held.
    ASSERT_TRUE(fl::testing::WaitUntil([&] { return Contains(holder.Stdout(), "saved"); },
                                       std::chrono::seconds(20)))
        << holder.Stderr();
    CommandRun run = RunWith({"--resend"});
    EXPECT_EQ(run.status, 1);
    // Linux cuts a process name to 15 characters, so point_buffer_driver shows up as
    // point_buffer_dr.
    EXPECT_EQ(run.err, "feeding-logger backlog: the point buffer " + dir_ + " is held by pid " +
                           std::to_string(holder.pid()) +
                           " (point_buffer_dr), not by the service; nothing was put back\n");
    EXPECT_EQ(run.out, "");
  }
  // Counted outside the holder's block, because SetAside() has to open the store itself.
  EXPECT_EQ(SetAside(), 3u);

  // Giving a directory to another user takes root rights, so other users skip this part.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    CommandRun run = RunWith({"--resend"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.err, dir_ + " belongs to ")) << run.err;
    EXPECT_TRUE(Contains(run.err, "; run the command as that user, for example: sudo -u "))
        << run.err;
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
    EXPECT_EQ(SetAside(), 3u);
  }

  // A usage error exits with 2, while the refusals above exit with 1.
  CommandRun usage = RunWith({"--now"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err,
            "feeding-logger backlog: unknown argument '--now'\nUsage: feeding-logger backlog "
            "[--resend]\n");

  ::setenv("TARVO_FEEDING_LOGGER_STORAGE_PATH", (temp_ / "none").c_str(), 1);
  // Nothing created this directory, so the command must report that no buffer is there.
  CommandRun none = RunWith({"--resend"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "feeding-logger backlog: no point buffer at " + (temp_ / "none") + "\n");
}

}  // namespace
}  // namespace fl::app
