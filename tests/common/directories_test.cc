/*
 * Checks recursive directory creation against a real temporary tree: the mode of the steps it
 * makes, paths relative to the working directory, and the error text. The umask and the working
 * directory belong to the process, so the tests that change them put them back before the checks
 * that follow.
 */
#include "common/directories.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/testing.h"

namespace fl {
namespace {

using testing::TempDir;

TEST(MakeDirectoriesTest, CreatesEveryMissingStepWithTheMode) {
  TempDir dir;
  // With a mask of 077 the wanted 0744 would come out as 0700, so the mask is cleared for the
  // call.
  const mode_t old = ::umask(0);
  Status made = MakeDirectories(dir / "a/b/c", 0744);
  ::umask(old);
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_EQ(fl::testing::FileMode(dir / "a"), 0744u);
  EXPECT_EQ(fl::testing::FileMode(dir / "a/b/c"), 0744u);
  // There already: nothing changes.
  EXPECT_TRUE(MakeDirectories(dir / "a/b", 0700).ok());
  EXPECT_EQ(fl::testing::FileMode(dir / "a/b"), 0744u);
  // Trailing and doubled slashes are not steps.
  EXPECT_TRUE(MakeDirectories(dir / "x//y/", 0755).ok());
  // The normal mask is back by now, so the two steps are compared with one another and not with
  // 0755.
  EXPECT_EQ(fl::testing::FileMode(dir / "x/y"), fl::testing::FileMode(dir / "x"));
}

TEST(MakeDirectoriesTest, RelativeToTheWorkingDirectory) {
  TempDir dir;
  char* was = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Status made = MakeDirectories("p/q", 0755);
  // Goes back before looking at the result, so a failed creation doesn't leave later tests in this
  // directory.
  ASSERT_EQ(::chdir(was), 0);
  ::free(was);
  EXPECT_TRUE(made.ok()) << made.message();
  struct stat st {};
  EXPECT_TRUE(::stat((dir / "p/q").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

TEST(MakeDirectoriesTest, ErrorsNameTheStepThatFailed) {
  TempDir dir;
  testing::WriteFile(dir / "file", "x");
  ::mkdir((dir / "locked").c_str(), 0500);
  // For file/sub the error names the parent, since that is the step that can't be a directory.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir / "file", "mkdir " + (dir / "file") + ": not a directory"},
      {dir / "file/sub", "mkdir " + (dir / "file") + ": not a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeDirectories(c.path, 0755).message(), c.error) << c.path;
  }
  if (::geteuid() != 0) {  // root may write anywhere
    // Mode 0500 lacks the write bit, so creation stops at a and the message doesn't mention b.
    EXPECT_EQ(MakeDirectories(dir / "locked/a/b", 0755).message(),
              "mkdir " + (dir / "locked/a") + ": permission denied");
  }
}

}  // namespace
}  // namespace fl
