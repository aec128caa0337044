#include "opcua/secure/secure_chunk.h"

#include <gtest/gtest.h>

#include "opcua/encoding/hex.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {
namespace {

using testing::FromHex;
using testing::ToHex;

const ChunkProtection& None() {
  static const std::shared_ptr<SecurityPolicy> policy = NoneSecurityPolicy();
  return policy->asymmetric_send();
}

TEST(SecureChunkTest, OpenChunkLayout) {
  ChunkHeaders h;
  h.frame.type = MessageType::kOpen;
  h.asymmetric.policy_uri = std::string(kSecurityPolicyNoneUri);
  Result<std::string> chunk = EncodeChunk(h, {1, 1}, FromHex("0100be01"), None());
  ASSERT_TRUE(chunk.ok());
  // OPC 10000-6 §6.7.2: header, channel id 0, policy URI, two null
  // ByteStrings, sequence number, request id, body.
  EXPECT_EQ(ToHex(*chunk),
            "4f504e46"
            "53000000"
            "00000000"
            "2f000000" +
                ToHex(kSecurityPolicyNoneUri) +
                "ffffffff"
                "ffffffff"
                "01000000"
                "01000000"
                "0100be01");
  size_t header_size = 0;
  Result<ChunkHeaders> back = DecodeChunkHeaders(*chunk, &header_size);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->asymmetric.policy_uri, kSecurityPolicyNoneUri);
  std::string_view body;
  Result<SequenceHeader> seq = DecodeSequenceHeader(*chunk, header_size, &body);
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(ToHex(body), "0100be01");
}

TEST(SecureChunkTest, MessageChunkLayout) {
  ChunkHeaders h;
  h.frame.type = MessageType::kMessage;
  h.frame.chunk_type = ChunkType::kIntermediate;
  h.channel_id = 7;
  h.token_id = 3;
  Result<std::string> chunk = EncodeChunk(h, {9, 4}, "ab", None());
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(ToHex(*chunk),
            "4d534743"
            "1a000000"
            "07000000"
            "03000000"
            "09000000"
            "04000000"
            "6162");
}

TEST(SecureChunkTest, MalformedChunks) {
  const struct {
    const char* name;
    const char* hex;
    uint32_t code;
  } cases[] = {
      {"size differs from the bytes", "4d534746 20000000 07000000 03000000", kBadDecodingError},
      {"no token id", "4d534746 0c000000 07000000", kBadDecodingError},
      {"not a secure chunk", "41434b46 0c000000 07000000", kBadTcpMessageTypeInvalid},
      {"policy uri past the end", "4f504e46 14000000 00000000 ff000000 41424344",
       kBadDecodingError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t header_size = 0;
    Result<ChunkHeaders> h = DecodeChunkHeaders(FromHex(c.hex), &header_size);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(StatusCodeOf(h.error()), c.code) << h.error().message();
  }
  std::string_view body;
  std::string short_chunk = FromHex("4d534746 14000000 07000000 03000000 0100");
  EXPECT_FALSE(DecodeSequenceHeader(short_chunk, 16, &body).ok());
}

TEST(SecureChunkTest, SequenceNumbers) {
  const struct {
    uint32_t last, next;
    bool ok;
  } cases[] = {
      {1, 2, true},
      {1, 1, false},
      {1, 3, false},
      {5, 4, false},
      {kLastSequenceNumberBeforeWrap - 1, kLastSequenceNumberBeforeWrap, true},
      {kLastSequenceNumberBeforeWrap, 1, true},
      {kLastSequenceNumberBeforeWrap, 1023, true},
      {kLastSequenceNumberBeforeWrap, 1024, false},
      {kLastSequenceNumberBeforeWrap + 5, 0, true},
      {0xFFFFFFFF, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNextSequenceNumber(c.last, c.next), c.ok) << c.last << " -> " << c.next;
  }
  EXPECT_EQ(NextSequenceNumber(1), 2u);
  EXPECT_EQ(NextSequenceNumber(kLastSequenceNumberBeforeWrap), 1u);
  EXPECT_TRUE(IsNextSequenceNumber(kLastSequenceNumberBeforeWrap,
                                   NextSequenceNumber(kLastSequenceNumberBeforeWrap)));
}

}  // namespace
}  // namespace fl::opcua
