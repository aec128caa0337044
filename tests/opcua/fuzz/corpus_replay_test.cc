// Replays the fuzzers' corpora through their decoders in the normal test
// run, so that every input kept there guards against regressions. Seeds
// named ok-* are well-formed (messages made with node-opcua's encoder,
// chunks sealed with the openssl command) and must decode cleanly; seeds
// named bad-* must be refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "opcua/fuzz/message_decoder.h"
#include "opcua/fuzz/secure_chunk_decoder.h"

namespace fl::opcua::fuzz {
namespace {

TEST(CorpusReplayTest, EveryInputDecodesOrFailsCleanly) {
  const struct {
    const char* corpus;
    Status (*decode)(std::string_view);
  } targets[] = {
      {"tests/opcua/fuzz/corpus", DecodeWireMessage},
      {"tests/opcua/fuzz/secure_corpus", DecodeSecureChunk},
  };
  for (const auto& target : targets) {
    std::filesystem::path dir = std::filesystem::path(FL_SOURCE_DIR) / target.corpus;
    int ok_seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      std::string name = entry.path().filename().string();
      SCOPED_TRACE(std::string(target.corpus) + "/" + name);
      Status s = target.decode(bytes.str());
      if (name.rfind("ok-", 0) == 0) {
        EXPECT_TRUE(s.ok()) << s.message();
        ++ok_seeds;
      } else if (name.rfind("bad-", 0) == 0) {
        EXPECT_FALSE(s.ok());
      }
    }
    EXPECT_GT(ok_seeds, 0) << "no seeds found in " << dir;
  }
}

}  // namespace
}  // namespace fl::opcua::fuzz
