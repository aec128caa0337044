// Replays the fuzzer's corpus through the message decoder in the normal test
// run, so that every input kept there guards against regressions. Seeds
// named ok-* are well-formed messages (made with node-opcua's encoder) and
// must decode cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "opcua/fuzz/message_decoder.h"

namespace fl::opcua::fuzz {
namespace {

TEST(CorpusReplayTest, EveryInputDecodesOrFailsCleanly) {
  std::filesystem::path dir = std::filesystem::path(FL_SOURCE_DIR) / "tests/opcua/fuzz/corpus";
  int ok_seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    Status s = DecodeWireMessage(bytes.str());
    if (name.rfind("ok-", 0) == 0) {
      EXPECT_TRUE(s.ok()) << s.message();
      ++ok_seeds;
    }
  }
  EXPECT_GT(ok_seeds, 0) << "no seeds found in " << dir;
}

}  // namespace
}  // namespace fl::opcua::fuzz
