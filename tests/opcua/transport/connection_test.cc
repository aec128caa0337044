// UACP over the byte-stream seam: HEL/ACK/ERR, limit negotiation, frames.
#include "opcua/transport/connection.h"

#include <gtest/gtest.h>

#include "opcua/encoding/hex.h"
#include "opcua/encoding/status_code.h"
#include "opcua/transport/scripted_stream.h"

namespace fl::opcua {
namespace {

using testing::FromHex;
using testing::ScriptedStream;
using testing::ToHex;

constexpr char kUrl[] = "opc.tcp://plc:4840";

Acknowledge Ack(uint32_t receive, uint32_t send, uint32_t max_message, uint32_t max_chunks) {
  return Acknowledge{0, receive, send, max_message, max_chunks};
}

// One piece per byte: the connection must put frames together itself.
std::deque<std::string> Bytewise(const std::string& bytes) {
  std::deque<std::string> out;
  for (char c : bytes) out.emplace_back(1, c);
  return out;
}

struct Opened {
  std::shared_ptr<ScriptedStream::Script> script;
  Result<std::unique_ptr<Connection>> conn;
};

Opened OpenWith(std::deque<std::string> reads, TransportLimits limits = {}) {
  auto script = std::make_shared<ScriptedStream::Script>();
  script->reads = std::move(reads);
  auto conn = Connection::Open(std::make_unique<ScriptedStream>(script), kUrl, limits, kNoDeadline);
  return {script, std::move(conn)};
}

TEST(ConnectionTest, SendsHelloAndAppliesTheAcknowledge) {
  TransportLimits ours;
  ours.receive_buffer_size = 65536;
  ours.send_buffer_size = 65536;
  ours.max_message_size = 1 << 24;
  ours.max_chunk_count = 512;
  Opened o = OpenWith(Bytewise(EncodeAcknowledge(Ack(16384, 65536, 100000, 8))), ours);
  ASSERT_TRUE(o.conn.ok()) << o.conn.error().message();
  EXPECT_EQ(ToHex(o.script->written),
            "48454c46"
            "32000000"
            "00000000"
            "00000100"
            "00000100"
            "00000001"
            "00020000"
            "12000000" +
                ToHex(kUrl));
  const NegotiatedLimits& n = (*o.conn)->limits();
  EXPECT_EQ(n.send_chunk_size, 16384u);  // the server's receive buffer is smaller than ours
  EXPECT_EQ(n.receive_chunk_size, 65536u);
  EXPECT_EQ(n.max_request_size, 100000u);
  EXPECT_EQ(n.max_request_chunks, 8u);
  EXPECT_EQ(n.max_response_size, 1u << 24);
  EXPECT_EQ(n.max_response_chunks, 512u);
}

TEST(ConnectionTest, HandshakeFailures) {
  const struct {
    const char* name;
    std::deque<std::string> reads;
    bool finished;
    uint32_t code;
    const char* message;
  } cases[] = {
      {"server error",
       {EncodeErrorMessage({kBadTcpEndpointUrlInvalid, "no such endpoint"})},
       false,
       kBadTcpEndpointUrlInvalid,
       "server error: The server does not recognize the QueryString specified. "
       "BadTcpEndpointUrlInvalid (0x80830000): no such endpoint"},
      {"ack buffer below the minimum",
       {EncodeAcknowledge(Ack(1024, 65536, 0, 0))},
       false,
       kBadTcpInternalError,
       "below the minimum of 8192"},
      {"unexpected message",
       {EncodeHello({})},
       false,
       kBadTcpMessageTypeInvalid,
       "expected ACK, got HEL"},
      {"truncated ack",
       {FromHex("41434b46 10000000 00000000 00000100")},
       false,
       kBadDecodingError,
       "malformed ACK"},
      {"silence", {}, false, kBadTimeout, "waiting for ACK: timed out"},
      {"closed", {}, true, kBadConnectionClosed, "waiting for ACK: connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<ScriptedStream::Script>();
    script->reads = c.reads;
    script->finished = c.finished;
    auto conn = Connection::Open(std::make_unique<ScriptedStream>(script), kUrl, {}, kNoDeadline);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(StatusCodeOf(conn.error()), c.code) << conn.error().message();
    EXPECT_NE(conn.error().message().find(c.message), std::string::npos) << conn.error().message();
  }
}

TEST(ConnectionTest, FramesWithinTheLimits) {
  TransportLimits ours;
  ours.receive_buffer_size = 8192;
  std::string msg = FromHex("4d534746 0c000000 01020304");
  Opened o =
      OpenWith({EncodeAcknowledge(Ack(8192, 8192, 0, 0)), msg.substr(0, 5), msg.substr(5)}, ours);
  ASSERT_TRUE(o.conn.ok());
  Result<Frame> f = (*o.conn)->ReadFrame(kNoDeadline);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->header.type, MessageType::kMessage);
  EXPECT_EQ(f->header.chunk_type, ChunkType::kFinal);
  EXPECT_EQ(f->bytes, msg);

  // Writes above the server's buffer are refused before anything is sent.
  size_t before = o.script->written.size();
  Status s = (*o.conn)->WriteFrame(std::string(8193, 'x'), kNoDeadline);
  EXPECT_EQ(StatusCodeOf(s.error()), kBadTcpMessageTooLarge);
  EXPECT_EQ(o.script->written.size(), before);
  EXPECT_TRUE((*o.conn)->WriteFrame(std::string(8192, 'x'), kNoDeadline).ok());
}

TEST(ConnectionTest, BrokenFrames) {
  const struct {
    const char* name;
    std::string frame;
    uint32_t code;
    const char* message;
  } cases[] = {
      {"larger than our buffer", FromHex("4d534746 01200000"), kBadTcpMessageTooLarge,
       "MSG chunk of 8193 bytes exceeds our buffer of 8192"},
      {"unknown message type", FromHex("58595a46 08000000"), kBadTcpMessageTypeInvalid,
       "unknown message type"},
      {"unknown chunk type", FromHex("4d534758 08000000"), kBadTcpMessageTypeInvalid,
       "unknown chunk type 0x58"},
      {"size below the header", FromHex("4d534746 07000000"), kBadDecodingError,
       "message size 7 below the header size"},
      {"cut off", FromHex("4d534746 10000000 0102"), kBadConnectionClosed, "connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportLimits ours;
    ours.receive_buffer_size = 8192;
    Opened o = OpenWith({EncodeAcknowledge(Ack(8192, 8192, 0, 0)), c.frame}, ours);
    ASSERT_TRUE(o.conn.ok());
    o.script->finished = true;
    Result<Frame> f = (*o.conn)->ReadFrame(kNoDeadline);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(StatusCodeOf(f.error()), c.code) << f.error().message();
    EXPECT_NE(f.error().message().find(c.message), std::string::npos) << f.error().message();
  }
}

TEST(ConnectionTest, MessagesRoundTrip) {
  Hello h{0, 65536, 32768, 1000, 5, "opc.tcp://x"};
  Result<Hello> hb = DecodeHello(EncodeHello(h).substr(8));
  ASSERT_TRUE(hb.ok());
  EXPECT_EQ(hb->send_buffer_size, 32768u);
  EXPECT_EQ(hb->endpoint_url, "opc.tcp://x");
  Result<ErrorMessage> e = DecodeErrorMessage(EncodeErrorMessage({kBadTimeout, ""}).substr(8));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(ErrorFromErrorMessage(*e).message(),
            "server error: The operation timed out. BadTimeout (0x800A0000)");
  // A Good code in ERR still reads as a closed connection.
  EXPECT_EQ(StatusCodeOf(ErrorFromErrorMessage({0, "bye"})), kBadConnectionClosed);
}

}  // namespace
}  // namespace fl::opcua
