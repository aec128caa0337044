#include "opcua/transport/chunk_assembler.h"

#include <gtest/gtest.h>

#include "opcua/encoding/binary.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {
namespace {

std::string AbortBody(uint32_t code, std::string_view reason) {
  BinaryWriter w;
  w.WriteUInt32(code);
  w.WriteString(reason);
  return w.Release();
}

struct Step {
  uint32_t request_id;
  ChunkType type;
  std::string body;
  // What Add returns: nothing, a body, or an error code.
  enum { kNothing, kBody, kError } expect;
  std::string expected_body;
  uint32_t expected_code = 0;
};

void Feed(ChunkAssembler& a, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& s = steps[i];
    std::optional<AssembledMessage> m = a.Add(s.request_id, s.type, s.body);
    switch (s.expect) {
      case Step::kNothing:
        EXPECT_FALSE(m.has_value());
        break;
      case Step::kBody:
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->request_id, s.request_id);
        ASSERT_TRUE(m->body.ok()) << m->body.error().message();
        EXPECT_EQ(*m->body, s.expected_body);
        break;
      case Step::kError:
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->request_id, s.request_id);
        ASSERT_FALSE(m->body.ok());
        EXPECT_EQ(StatusCodeOf(m->body.error()), s.expected_code) << m->body.error().message();
        break;
    }
  }
}

constexpr ChunkType kC = ChunkType::kIntermediate;
constexpr ChunkType kF = ChunkType::kFinal;
constexpr ChunkType kA = ChunkType::kAbort;

TEST(ChunkAssemblerTest, InterleavedMessagesAreKeptApart) {
  ChunkAssembler a(0, 0);
  Feed(a, {
              {1, kC, "ab", Step::kNothing},
              {2, kC, "xy", Step::kNothing},
              {1, kC, "cd", Step::kNothing},
              {2, kF, "z", Step::kBody, "xyz"},
              {3, kF, "single", Step::kBody, "single"},
              {1, kF, "", Step::kBody, "abcd"},
          });
  EXPECT_EQ(a.buffered(), 0u);
}

TEST(ChunkAssemblerTest, AbortEndsOneMessageOnly) {
  ChunkAssembler a(0, 0);
  Feed(a, {
              {1, kC, "ab", Step::kNothing},
              {2, kC, "xy", Step::kNothing},
              {1, kA, AbortBody(kBadResponseTooLarge, "too big"), Step::kError, "",
               kBadResponseTooLarge},
              {2, kF, "z", Step::kBody, "xyz"},
              {4, kA, "\x01", Step::kError, "", kBadDecodingError},
              // An abort with a Good code still ends the message as a failure.
              {5, kA, AbortBody(0, ""), Step::kError, "", kBad},
          });
  EXPECT_EQ(a.buffered(), 0u);
}

TEST(ChunkAssemblerTest, LimitsFailTheMessageAndSwallowItsRest) {
  ChunkAssembler a(10, 3);
  Feed(a, {
              {1, kC, "12345", Step::kNothing},
              {1, kC, "678901", Step::kError, "", kBadResponseTooLarge},  // 11 bytes
              {1, kC, "more", Step::kNothing},                            // swallowed
              {1, kF, "end", Step::kNothing},                             // swallowed, forgotten
              {1, kF, "again", Step::kBody, "again"},                     // the id is usable again
              {2, kC, "a", Step::kNothing},
              {2, kC, "b", Step::kNothing},
              {2, kC, "c", Step::kNothing},
              {2, kF, "d", Step::kError, "", kBadResponseTooLarge},  // fourth chunk
              {3, kF, "12345678901", Step::kError, "", kBadResponseTooLarge},
          });
  EXPECT_EQ(a.buffered(), 0u);
}

TEST(ChunkAssemblerTest, UnfinishedMessagesShareOneBudget) {
  ChunkAssembler a(10, 0);
  Feed(a, {
              {1, kC, "123456", Step::kNothing},
              {2, kC, "12345", Step::kError, "", kBadResponseTooLarge},  // 6 + 5 held together
              {1, kF, "7", Step::kBody, "1234567"},
          });
}

TEST(ChunkAssemblerTest, DiscardReleasesTheBudget) {
  ChunkAssembler a(10, 0);
  Feed(a, {{1, kC, "12345678", Step::kNothing}});
  EXPECT_EQ(a.unfinished(), std::vector<uint32_t>{1});
  a.Discard(1);
  a.Discard(99);  // unknown ids are fine
  EXPECT_TRUE(a.unfinished().empty());
  Feed(a, {
              {2, kC, "12345678", Step::kNothing},
              {2, kF, "9", Step::kBody, "123456789"},
              {1, kF, "late", Step::kBody, "late"},  // a fresh message now
          });
}

TEST(ChunkAssemblerTest, SplitIntoChunks) {
  const struct {
    size_t body, part;
    uint32_t max_size, max_chunks;
    std::vector<size_t> sizes;  // empty: refused
  } cases[] = {
      {0, 10, 0, 0, {0}},           {10, 10, 0, 0, {10}}, {25, 10, 0, 0, {10, 10, 5}},
      {25, 10, 25, 3, {10, 10, 5}}, {26, 10, 25, 0, {}},  {31, 10, 0, 3, {}},
  };
  for (const auto& c : cases) {
    std::string body(c.body, 'x');
    auto parts = SplitIntoChunks(body, c.part, c.max_size, c.max_chunks);
    if (c.sizes.empty()) {
      ASSERT_FALSE(parts.ok());
      EXPECT_EQ(StatusCodeOf(parts.error()), kBadRequestTooLarge);
      continue;
    }
    ASSERT_TRUE(parts.ok());
    std::vector<size_t> sizes;
    for (auto p : *parts) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.sizes);
  }
}

}  // namespace
}  // namespace fl::opcua
