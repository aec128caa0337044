// Replays every fuzz target's seed corpus in the normal test run, so that each
// input kept there guards against regressions. Seeds named ok-* are
// well-formed and must be accepted; the others must fail cleanly.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/targets.h"
#include "testing/testing.h"

namespace fl::fuzz {
namespace {

TEST(FuzzCorpusReplayTest, EverySeedIsHandledAndWellFormedOnesAreAccepted) {
  for (const FuzzTarget& target : kFuzzTargets) {
    std::filesystem::path dir =
        std::filesystem::path(FL_SOURCE_DIR) / "tests/fuzz/corpus" / target.name;
    int ok_seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      SCOPED_TRACE(std::string(target.name) + "/" + name);
      bool accepted = target.entry(fl::testing::ReadFile(entry.path()));
      bool well_formed = name.rfind("ok-", 0) == 0;
      EXPECT_EQ(accepted, well_formed);
      ok_seeds += well_formed;
    }
    EXPECT_GT(ok_seeds, 0) << "no well-formed seeds in " << dir;
  }
}

}  // namespace
}  // namespace fl::fuzz
