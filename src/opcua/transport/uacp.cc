/*
 * Turns UACP handshake and error messages into frames and back, and settles the connection's
 * limits. Encoding goes through FramedMessage, which puts header and body into one string.
 * Decoding takes two steps, DecodeFrameHeader on the header and then a decoder for the message
 * type on the body alone. The kTypeNames table serves both directions.
 */
#include "opcua/transport/uacp.h"

#include <algorithm>

#include "common/strings.h"
#include "opcua/encoding/status_code.h"
#include "opcua/encoding/structure.h"

namespace fl::opcua {

namespace {

struct TypeName {
  MessageType type;
  std::string_view name;
};
constexpr TypeName kTypeNames[] = {
    {MessageType::kHello, "HEL"}, {MessageType::kAcknowledge, "ACK"},
    {MessageType::kError, "ERR"}, {MessageType::kReverseHello, "RHE"},
    {MessageType::kOpen, "OPN"},  {MessageType::kMessage, "MSG"},
    {MessageType::kClose, "CLO"},
};

// A complete frame ('F') of the message `m`.
template <DescribedStructure Message>
std::string FramedMessage(const Message& m) {
  // The size is known only once the body is written, so the header starts with 0 and the value is
  // patched in at offset 4, after three type bytes and the chunk type. It counts the header too: a
  // 20-byte body gives 28.
  BinaryWriter w;
  EncodeFrameHeader(w, FrameHeader{Message::kType, ChunkType::kFinal, 0});
  Encode(w, m);
  w.PatchUInt32(4, static_cast<uint32_t>(w.size()));
  return w.Release();
}

// The message in a frame body; errors name the message type.
template <DescribedStructure Message>
Result<Message> DecodeBody(std::string_view body) {
  BinaryReader r(body);
  Message m;
  Status s = Decode(r, &m);
  if (!s.ok()) {
    return ErrorWithCode(kBadDecodingError, StrCat("malformed ", MessageTypeName(Message::kType),
                                                   ": ", s.error().message()));
  }
  return m;
}

}  // namespace

std::string_view MessageTypeName(MessageType type) {
  for (const TypeName& t : kTypeNames) {
    if (t.type == type) return t.name;
  }
  return "???";
}

void EncodeFrameHeader(BinaryWriter& w, const FrameHeader& h) {
  w.WriteRaw(MessageTypeName(h.type));
  w.WriteByte(static_cast<uint8_t>(h.chunk_type));
  w.WriteUInt32(h.message_size);
}

Result<FrameHeader> DecodeFrameHeader(std::string_view bytes) {
  if (bytes.size() < kFrameHeaderSize) {
    return ErrorWithCode(kBadDecodingError, "truncated message header");
  }
  FrameHeader h;
  std::string_view name = bytes.substr(0, 3);
  auto it = std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                         [&](const TypeName& t) { return t.name == name; });
  if (it == std::end(kTypeNames)) {
    // The name goes into the text as hex because the bytes may not be printable: "XYZ" appears as
    // 58595a.
    return ErrorWithCode(kBadTcpMessageTypeInvalid,
                         StrCat("unknown message type \"", HexLower(name), "\" (hex)"));
  }
  h.type = it->type;
  char c = bytes[3];
  if (c != 'F' && c != 'C' && c != 'A') {
    return ErrorWithCode(kBadTcpMessageTypeInvalid,
                         StrCat("unknown chunk type 0x", HexLower(bytes.substr(3, 1))));
  }
  h.chunk_type = static_cast<ChunkType>(c);
  BinaryReader r(bytes.substr(4, 4));
  // The length check at the top ensures these four bytes are there, so the result holds a value.
  h.message_size = *r.ReadUInt32();
  // message_size includes the header, so a smaller value would leave a negative body length. No
  // upper limit is applied here.
  if (h.message_size < kFrameHeaderSize) {
    return ErrorWithCode(kBadDecodingError,
                         StrCat("message size ", h.message_size, " below the header size"));
  }
  return h;
}

std::string EncodeHello(const Hello& m) { return FramedMessage(m); }
std::string EncodeAcknowledge(const Acknowledge& m) { return FramedMessage(m); }
std::string EncodeErrorMessage(const ErrorMessage& m) { return FramedMessage(m); }

Result<Hello> DecodeHello(std::string_view body) { return DecodeBody<Hello>(body); }
Result<Acknowledge> DecodeAcknowledge(std::string_view body) {
  return DecodeBody<Acknowledge>(body);
}
Result<ErrorMessage> DecodeErrorMessage(std::string_view body) {
  return DecodeBody<ErrorMessage>(body);
}

Error ErrorFromErrorMessage(const ErrorMessage& m) {
  std::string text = StrCat("server error: ", StatusCodeText(m.error));
  if (!m.reason.empty()) text = StrCat(text, ": ", m.reason);
  // A server that sends Good in ERR still ends the connection.
  return StatusError(m.error != 0 ? m.error : kBadConnectionClosed, text);
}

Result<NegotiatedLimits> Negotiate(const TransportLimits& ours, const Acknowledge& ack) {
  if (ack.receive_buffer_size < kMinBufferSize || ack.send_buffer_size < kMinBufferSize) {
    return ErrorWithCode(kBadTcpInternalError,
                         StrCat("server announced buffer sizes ", ack.receive_buffer_size, "/",
                                ack.send_buffer_size, " below the minimum of ", kMinBufferSize));
  }
  NegotiatedLimits n;
  // The limits cross over: a chunk we send must fit our send buffer and the server's receive
  // buffer. With 65536 on our side and 16384 in the ACK, the result is 16384.
  n.send_chunk_size = std::min(ours.send_buffer_size, ack.receive_buffer_size);
  // A server may send chunks up to its revised send buffer size, which must
  // not exceed what we announced; we hold it to what we announced.
  n.receive_chunk_size = ours.receive_buffer_size;
  // Requests are bound by the server's figures and responses by ours, each copied unchanged.
  n.max_request_size = ack.max_message_size;
  n.max_request_chunks = ack.max_chunk_count;
  n.max_response_size = ours.max_message_size;
  n.max_response_chunks = ours.max_chunk_count;
  return n;
}

}  // namespace fl::opcua
