/*
 * Plays the server's side of a connection step by step, as a test calls for it. AcceptHello must
 * succeed first, because it sets the peer_ that the other methods read from and write to. Open
 * then answers the client's channel request and records the token, after which ReadMessage and
 * Respond exchange messages. Outgoing chunks go through SendChunk, which numbers them from one
 * running counter and applies the None policy.
 */
#include "opcua/secure/fake_server.h"

#include <algorithm>

namespace fl::opcua::testing {

namespace {
const std::shared_ptr<SecurityPolicy>& None() {
  static const std::shared_ptr<SecurityPolicy> policy = NoneSecurityPolicy();
  return policy;
}
}  // namespace

bool FakeServer::AcceptHello(const Acknowledge& ack) {
  peer_ = listener_.Accept();
  if (!peer_) return false;
  std::optional<std::string> hello = peer_->ReadFrame();
  // The first four bytes are the message type HEL and the chunk type F; the rest of the hello is
  // not examined.
  if (!hello || hello->substr(0, 4) != "HELF") return false;
  peer_->Write(EncodeAcknowledge(ack));
  return true;
}

// Joins chunks until a final one arrives. The wait applies to each frame, not to the whole
// message, and the ids in the result are those of the last chunk read.
std::optional<ClientMessage> FakeServer::ReadMessage(std::chrono::milliseconds wait) {
  ClientMessage m;
  for (;;) {
    std::optional<std::string> frame = peer_->ReadFrame(wait);
    if (!frame) return std::nullopt;
    size_t header_size = 0;
    Result<ChunkHeaders> h = DecodeChunkHeaders(*frame, &header_size);
    if (!h.ok()) return std::nullopt;
    std::string_view body;
    Result<SequenceHeader> seq = DecodeSequenceHeader(*frame, header_size, &body);
    if (!seq.ok()) return std::nullopt;
    m.type = h->frame.type;
    m.channel_id = h->channel_id;
    m.token_id = h->token_id;
    m.request_id = seq->request_id;
    m.chunks.push_back(*seq);
    m.chunk_sizes.push_back(frame->size());
    // Copies the bytes, as body is a view into a frame that is gone after this iteration.
    m.body.append(body);
    if (h->frame.chunk_type == ChunkType::kFinal) break;
  }
  BinaryReader r(m.body);
  Result<uint32_t> type = ReadTypeId(r);
  // An unreadable type id becomes 0 and the message is still returned, so a test can inspect it.
  m.type_id = type.ok() ? *type : 0;
  return m;
}

void FakeServer::AnswerOpen(const ClientMessage& request, uint32_t token_id, uint32_t lifetime_ms) {
  OpenSecureChannelResponse resp;
  resp.response_header.timestamp = DateTime::Now();
  resp.security_token = {kChannelId, token_id, DateTime::Now(), lifetime_ms};
  BinaryWriter w;
  WriteTypeId(w, encoding_id::kOpenSecureChannelResponse);
  Encode(w, resp);
  SendChunk(MessageType::kOpen, ChunkType::kFinal, request.request_id, w.data());
  // From here on, chunks sent without an explicit token carry the new one.
  token_id_ = token_id;
}

bool FakeServer::Open(uint32_t token_id, uint32_t lifetime_ms) {
  std::optional<ClientMessage> opn = ReadMessage();
  if (!opn || opn->type != MessageType::kOpen) return false;
  AnswerOpen(*opn, token_id, lifetime_ms);
  return true;
}

// Splits the body into chunks of at most part bytes: 10 bytes with part 4 go out as 4, 4 and 2,
// the last marked final. An empty body still sends one final chunk. For a non-empty body part must
// be above zero, or the loop would never end.
void FakeServer::Respond(uint32_t request_id, std::string_view body, size_t part,
                         uint32_t token_id) {
  do {
    std::string_view piece = body.substr(0, part);
    body.remove_prefix(piece.size());
    SendChunk(MessageType::kMessage, body.empty() ? ChunkType::kFinal : ChunkType::kIntermediate,
              request_id, piece, token_id);
  } while (!body.empty());
}

void FakeServer::SendChunk(MessageType type, ChunkType chunk_type, uint32_t request_id,
                           std::string_view body, uint32_t token_id) {
  ChunkHeaders h;
  h.frame.type = type;
  h.frame.chunk_type = chunk_type;
  h.channel_id = kChannelId;
  if (type == MessageType::kOpen) {
    h.asymmetric.policy_uri = std::string(kSecurityPolicyNoneUri);
  } else {
    // Zero stands for the current token; another value lets a test send under an older or unknown
    // one.
    h.token_id = token_id != 0 ? token_id : token_id_;
  }
  Result<std::string> chunk =
      EncodeChunk(h, SequenceHeader{sequence_++, request_id}, body, None()->asymmetric_send());
  peer_->Write(*chunk);
}

// extra is appended as it is, so it must already hold the encoded fields that follow the response
// header.
std::string ResponseBody(uint32_t type_id, uint32_t service_result, std::string_view extra) {
  BinaryWriter w;
  WriteTypeId(w, type_id);
  ResponseHeader h;
  h.timestamp = DateTime::Now();
  h.service_result = service_result;
  Encode(w, h);
  w.WriteRaw(extra);
  return w.Release();
}

}  // namespace fl::opcua::testing
