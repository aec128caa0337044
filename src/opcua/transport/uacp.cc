#include "opcua/transport/uacp.h"

#include <algorithm>

#include "common/strings.h"
#include "opcua/encoding/status_code.h"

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

// A frame with the header of `type` ('F') around what `body` writes.
template <typename Body>
std::string Frame(MessageType type, Body body) {
  BinaryWriter w;
  EncodeFrameHeader(w, FrameHeader{type, ChunkType::kFinal, 0});
  body(w);
  w.PatchUInt32(4, static_cast<uint32_t>(w.size()));
  return w.Release();
}

Error DecodeError(std::string_view what, const Error& cause) {
  return Error::WithCode(kBadDecodingError, StrCat("malformed ", what, ": ", cause.message()));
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
    return Error::WithCode(kBadDecodingError, "truncated message header");
  }
  FrameHeader h;
  std::string_view name = bytes.substr(0, 3);
  auto it = std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                         [&](const TypeName& t) { return t.name == name; });
  if (it == std::end(kTypeNames)) {
    return Error::WithCode(kBadTcpMessageTypeInvalid,
                           StrCat("unknown message type \"", HexLower(name), "\" (hex)"));
  }
  h.type = it->type;
  char c = bytes[3];
  if (c != 'F' && c != 'C' && c != 'A') {
    return Error::WithCode(kBadTcpMessageTypeInvalid,
                           StrCat("unknown chunk type 0x", HexLower(bytes.substr(3, 1))));
  }
  h.chunk_type = static_cast<ChunkType>(c);
  BinaryReader r(bytes.substr(4, 4));
  h.message_size = *r.ReadUInt32();
  if (h.message_size < kFrameHeaderSize) {
    return Error::WithCode(kBadDecodingError,
                           StrCat("message size ", h.message_size, " below the header size"));
  }
  return h;
}

std::string EncodeHello(const Hello& m) {
  return Frame(MessageType::kHello, [&](BinaryWriter& w) {
    w.WriteUInt32(m.protocol_version);
    w.WriteUInt32(m.receive_buffer_size);
    w.WriteUInt32(m.send_buffer_size);
    w.WriteUInt32(m.max_message_size);
    w.WriteUInt32(m.max_chunk_count);
    w.WriteString(m.endpoint_url);
  });
}

std::string EncodeAcknowledge(const Acknowledge& m) {
  return Frame(MessageType::kAcknowledge, [&](BinaryWriter& w) {
    w.WriteUInt32(m.protocol_version);
    w.WriteUInt32(m.receive_buffer_size);
    w.WriteUInt32(m.send_buffer_size);
    w.WriteUInt32(m.max_message_size);
    w.WriteUInt32(m.max_chunk_count);
  });
}

std::string EncodeErrorMessage(const ErrorMessage& m) {
  return Frame(MessageType::kError, [&](BinaryWriter& w) {
    w.WriteUInt32(m.error);
    w.WriteString(m.reason);
  });
}

Result<Hello> DecodeHello(std::string_view body) {
  BinaryReader r(body);
  Hello m;
  Status s = [&]() -> Status {
    FL_RETURN_IF_ERROR(Decode(r, &m.protocol_version));
    FL_RETURN_IF_ERROR(Decode(r, &m.receive_buffer_size));
    FL_RETURN_IF_ERROR(Decode(r, &m.send_buffer_size));
    FL_RETURN_IF_ERROR(Decode(r, &m.max_message_size));
    FL_RETURN_IF_ERROR(Decode(r, &m.max_chunk_count));
    return Decode(r, &m.endpoint_url);
  }();
  if (!s.ok()) return DecodeError("HEL", s.error());
  return m;
}

Result<Acknowledge> DecodeAcknowledge(std::string_view body) {
  BinaryReader r(body);
  Acknowledge m;
  Status s = [&]() -> Status {
    FL_RETURN_IF_ERROR(Decode(r, &m.protocol_version));
    FL_RETURN_IF_ERROR(Decode(r, &m.receive_buffer_size));
    FL_RETURN_IF_ERROR(Decode(r, &m.send_buffer_size));
    FL_RETURN_IF_ERROR(Decode(r, &m.max_message_size));
    return Decode(r, &m.max_chunk_count);
  }();
  if (!s.ok()) return DecodeError("ACK", s.error());
  return m;
}

Result<ErrorMessage> DecodeErrorMessage(std::string_view body) {
  // The reason is bounded by the frame, which is bounded by our buffer size.
  BinaryReader r(body);
  ErrorMessage m;
  Status s = [&]() -> Status {
    FL_RETURN_IF_ERROR(Decode(r, &m.error));
    return Decode(r, &m.reason);
  }();
  if (!s.ok()) return DecodeError("ERR", s.error());
  return m;
}

Error ErrorFromErrorMessage(const ErrorMessage& m) {
  std::string text = StrCat("server error: ", StatusCodeText(m.error));
  if (!m.reason.empty()) text = StrCat(text, ": ", m.reason);
  // A server that sends Good in ERR still ends the connection.
  return Error::WithCode(m.error != 0 ? m.error : kBadConnectionClosed, text);
}

Result<NegotiatedLimits> Negotiate(const TransportLimits& ours, const Acknowledge& ack) {
  if (ack.receive_buffer_size < kMinBufferSize || ack.send_buffer_size < kMinBufferSize) {
    return Error::WithCode(kBadTcpInternalError,
                           StrCat("server announced buffer sizes ", ack.receive_buffer_size, "/",
                                  ack.send_buffer_size, " below the minimum of ", kMinBufferSize));
  }
  NegotiatedLimits n;
  n.send_chunk_size = std::min(ours.send_buffer_size, ack.receive_buffer_size);
  // A server may send chunks up to its revised send buffer size, which must
  // not exceed what we announced; we hold it to what we announced.
  n.receive_chunk_size = ours.receive_buffer_size;
  n.max_request_size = ack.max_message_size;
  n.max_request_chunks = ack.max_chunk_count;
  n.max_response_size = ours.max_message_size;
  n.max_response_chunks = ours.max_chunk_count;
  return n;
}

}  // namespace fl::opcua
