/*
 * Checks SurePath, which returns the first usable candidate as a clean absolute path or an empty
 * string, and SubstrateListPath, which places the list file with the state directory as first
 * choice. A candidate can carry flags after commas: "required" has a missing directory created,
 * and a system name limits it to that system. The expectations hold on Linux. Relative candidates
 * depend on the working directory, so tests that need one switch to a temporary directory first.
 */
#include "catalogue/sure_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "catalogue/substrate_file.h"
#include "catalogue/test_support.h"
#include "common/strings.h"
#include "testing/testing.h"

namespace fl::catalogue {
namespace {

// Runs each case in a fresh directory that is also the working directory;
// "@" in candidates and in the expectation stands for that directory.
struct SurePathCase {
  const char* name;
  std::string setup;  // "d:<path>:<octal mode>" directories, "f:<path>" files, space-separated
  std::vector<std::string> candidates;
  std::string want;
};
void PrintTo(const SurePathCase& c, std::ostream* os) { *os << c.name; }

class SurePathTest : public ::testing::TestWithParam<SurePathCase> {};

std::string Expand(std::string text, const std::string& root) {
  // The search resumes behind the inserted root, so an '@' inside the root is not expanded again
  // and the loop ends. With root "/tmp/x", "@/a" becomes "/tmp/x/a" and the search goes on at
  // index 6.
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + root.size())) {
    text.replace(at, 1, root);
  }
  return text;
}

TEST_P(SurePathTest, PicksFirstUsableCandidate) {
  fl::testing::TempDir dir;
  ScopedCwd cwd(dir.path());
  for (const std::string& item : Split(GetParam().setup, ' ')) {
    if (item.empty()) continue;
    std::vector<std::string> parts = Split(item, ':');
    std::string path = Expand(parts[1], dir.path());
    if (parts[0] == "f") {
      fl::testing::WriteFile(path, "");
    } else {
      std::filesystem::create_directories(path);
      // The digits are read as octal, so "755" gives 0755. A separate chmod is needed because
      // creation applies the process mask.
      chmod(path.c_str(), static_cast<mode_t>(std::stoi(parts[2], nullptr, 8)));
    }
  }
  std::vector<std::string> candidates;
  for (const auto& c : GetParam().candidates) candidates.push_back(Expand(c, dir.path()));
  EXPECT_EQ(SurePath(candidates), Expand(GetParam().want, dir.path()));
}

// The owner's write bit decides: 555 is skipped, 200 is taken. Of several system flags the last
// counts, so "linux,darwin" is skipped and "darwin,linux" is taken. Unknown flags, "Linux" with a
// capital among them, change nothing.
INSTANTIATE_TEST_SUITE_P(
    Candidates, SurePathTest,
    ::testing::Values(
        SurePathCase{"FirstWritable", "d:@/a:755 d:@/b:755", {"@/a", "@/b"}, "@/a"},
        SurePathCase{"NoOwnerWriteBitSkipped", "d:@/a:555 d:@/b:200", {"@/a", "@/b"}, "@/b"},
        SurePathCase{"MissingNotRequiredSkipped", "d:@/b:755", {"@/a", "@/b"}, "@/b"},
        SurePathCase{"MissingRequiredCreated", "", {"@/a/b/c,required"}, "@/a/b/c"},
        SurePathCase{
            "RequiredUnderFileSkipped", "f:@/file d:@/b:755", {"@/file/x,required", "@/b"}, "@/b"},
        SurePathCase{"WritableFileCounts", "f:@/file", {"@/file"}, "@/file"},
        SurePathCase{
            "OtherOsSkipped", "d:@/a:755 d:@/b:755", {"@/a,required,windows", "@/b"}, "@/b"},
        SurePathCase{"LastOsFlagCounts",
                     "d:@/a:755 d:@/b:755",
                     {"@/a,linux,darwin", "@/b,darwin,linux"},
                     "@/b"},
        SurePathCase{"UnknownFlagIgnored", "d:@/a:755", {"@/a,fast,Linux"}, "@/a"},
        SurePathCase{"RelativeMadeAbsoluteAndClean", "d:@/a/b:755", {"./a/../a/b/"}, "@/a/b"},
        SurePathCase{"WorkingDirectory", "", {"./"}, "@"},
        SurePathCase{"NoneQualifies", "d:@/a:555", {"@/a", "@/b", "@/c,required,darwin"}, ""}),
    [](const auto& info) { return info.param.name; });

TEST(SurePathTest, RequiredDirectoryCreatedWithMode0755) {
  fl::testing::TempDir dir;
  // With an empty mask the modes seen below are the ones SurePath asked for; a common mask of 022
  // would also turn 0777 into 0755.
  mode_t old_mask = umask(0);
  std::string got = SurePath({dir / "x/y,required,linux"});
  umask(old_mask);
  EXPECT_EQ(got, dir / "x/y");
  EXPECT_EQ(fl::testing::FileMode(dir / "x"), 0755u);
  EXPECT_EQ(fl::testing::FileMode(dir / "x/y"), 0755u);
}

TEST(GetFilePathTest, CreatesMissingStateDirectory) {
  fl::testing::TempDir dir;
  SystemPaths paths;
  paths.state_dir = dir / "var/lib/tarvo-gateway";
  EXPECT_EQ(SubstrateListPath(paths), dir / "var/lib/tarvo-gateway/substrate_list.csv");
  EXPECT_TRUE(std::filesystem::is_directory(paths.state_dir));
}

TEST(GetFilePathTest, ReadOnlyStateDirectoryFallsBackToWorkingDirectory) {
  fl::testing::TempDir dir;
  std::filesystem::create_directories(dir / "state");
  std::filesystem::create_directories(dir / "wd");
  chmod((dir / "state").c_str(), 0555);
  SystemPaths paths;
  paths.state_dir = dir / "state";
  {
    ScopedCwd cwd(dir / "wd");
    EXPECT_EQ(SubstrateListPath(paths), dir / "wd/substrate_list.csv");
  }
  // Now neither directory can be written to, so only the bare file name is left as the answer.
  chmod((dir / "wd").c_str(), 0555);
  ScopedCwd cwd(dir / "wd");
  EXPECT_EQ(SubstrateListPath(paths), "substrate_list.csv");
}

}  // namespace
}  // namespace fl::catalogue
