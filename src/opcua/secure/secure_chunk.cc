#include "opcua/secure/secure_chunk.h"

#include "common/strings.h"
#include "opcua/encoding/status_code.h"
#include "opcua/encoding/structure.h"

namespace fl::opcua {
namespace {

// Hands the members between the message header and the sequence header to
// `fn`, in wire order (OPC 10000-6 §6.7.2.2, §6.7.2.3): the SecureChannelId,
// then the asymmetric security header of an OPN chunk or the symmetric one,
// the token id, of a MSG or CLO chunk.
template <typename Headers, typename Fn>
void ForEachSecurityMember(Headers& h, Fn fn) {
  // Encoding passes const headers and decoding mutable ones, so both directions share this one
  // field order.
  fn(h.channel_id);
  if (h.frame.type == MessageType::kOpen) {
    fn(h.asymmetric);
  } else {
    fn(h.token_id);
  }
}

}  // namespace

std::string EncodeChunkHeaders(const ChunkHeaders& h) {
  BinaryWriter w;
  EncodeFrameHeader(w, FrameHeader{h.frame.type, h.frame.chunk_type, 0});
  ForEachSecurityMember(h, [&](const auto& member) { Encode(w, member); });
  return w.Release();
}

Result<std::string> EncodeChunk(const ChunkHeaders& h, SequenceHeader seq, std::string_view body,
                                const ChunkProtection& protection) {
  std::string chunk = EncodeChunkHeaders(h);
  size_t header_size = chunk.size();
  // Room for the padding and the signature of a symmetrically secured chunk
  // too, so that sealing never moves the body (a secret among it) to a
  // larger buffer and leaves it behind.
  constexpr size_t kSealRoom = 64;
  chunk.reserve(header_size + kSequenceHeaderSize + body.size() + kSealRoom);
  BinaryWriter w;
  Encode(w, seq);
  chunk.append(w.data());
  chunk.append(body);
  FL_RETURN_IF_ERROR(protection.Seal(&chunk, header_size));
  return chunk;
}

Result<ChunkHeaders> DecodeChunkHeaders(std::string_view frame, size_t* header_size) {
  FL_ASSIGN_OR_RETURN(FrameHeader fh, DecodeFrameHeader(frame));
  if (fh.message_size != frame.size()) {
    return ErrorWithCode(kBadDecodingError, StrCat("message size ", fh.message_size,
                                                   " differs from the chunk's ", frame.size()));
  }
  if (fh.type != MessageType::kOpen && fh.type != MessageType::kMessage &&
      fh.type != MessageType::kClose) {
    return ErrorWithCode(kBadTcpMessageTypeInvalid,
                         StrCat(MessageTypeName(fh.type), " is not a secure conversation chunk"));
  }
  ChunkHeaders h;
  h.frame = fh;
  BinaryReader r(frame.substr(kFrameHeaderSize));
  Status s;
  ForEachSecurityMember(h, [&](auto& member) {
    if (s.ok()) s = Decode(r, &member);
  });
  if (!s.ok()) {
    return Error::Wrap(StrCat("malformed ", MessageTypeName(fh.type), " chunk headers: "),
                       s.error());
  }
  *header_size = kFrameHeaderSize + r.position();
  return h;
}

Result<SequenceHeader> DecodeSequenceHeader(std::string_view chunk, size_t header_size,
                                            std::string_view* body) {
  if (header_size > chunk.size() || chunk.size() - header_size < kSequenceHeaderSize) {
    return ErrorWithCode(kBadDecodingError, "chunk too short for its sequence header");
  }
  BinaryReader r(chunk.substr(header_size));
  SequenceHeader seq;
  FL_RETURN_IF_ERROR(Decode(r, &seq));
  *body = r.Rest();
  return seq;
}

uint32_t NextSequenceNumber(uint32_t n) { return n >= kLastSequenceNumberBeforeWrap ? 1 : n + 1; }

bool IsNextSequenceNumber(uint32_t last, uint32_t n) {
  // After 4294966271 both 5 and 4294966272 pass; after 4294967295 the sum wraps to 0, which is
  // below 1024 anyway.
  if (last >= kLastSequenceNumberBeforeWrap) return n < 1024 || n == last + 1;
  return n == last + 1;
}

}  // namespace fl::opcua
