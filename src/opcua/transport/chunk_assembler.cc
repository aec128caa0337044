/*
 * Joins incoming chunks into whole messages, and cuts outgoing bodies into chunk-sized parts. For
 * receiving, a map entry per request id collects body bytes, while `buffered_` tracks the sum of
 * the stored bodies; every path that removes or empties an entry must lower that sum first. A
 * message that breaks a limit is reported once and leaves an empty marker if more chunks are due,
 * so its remainder is ignored quietly. Splitting shares no state with the assembler.
 */
#include "opcua/transport/chunk_assembler.h"

#include "common/strings.h"
#include "opcua/encoding/binary.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {

ChunkAssembler::ChunkAssembler(uint32_t max_message_size, uint32_t max_chunk_count)
    : max_message_size_(max_message_size), max_chunk_count_(max_chunk_count) {}

std::optional<AssembledMessage> ChunkAssembler::Add(uint32_t request_id, ChunkType type,
                                                    std::string_view body) {
  auto it = partial_.find(request_id);
  // Read before finish() runs, since that erases the entry `it` points to.
  bool dropped = it != partial_.end() && it->second.dropped;
  auto finish = [&]() {
    if (it != partial_.end()) {
      buffered_ -= it->second.body.size();
      partial_.erase(it);
    }
  };

  if (type == ChunkType::kAbort) {
    finish();
    // The failure of a dropped message was already returned, so its abort only clears the marker;
    // a second outcome for the same request would otherwise emerge.
    if (dropped) return std::nullopt;
    // OPC 10000-6 §6.7.3: an abort chunk's body is Error (UInt32) and Reason (String).
    BinaryReader r(body);
    Result<uint32_t> code = r.ReadUInt32();
    Result<std::string> reason = code.ok() ? r.ReadString() : Result<std::string>(code.error());
    if (!reason.ok()) {
      return AssembledMessage{
          request_id, ErrorWithCode(kBadDecodingError,
                                    StrCat("malformed abort chunk: ", reason.error().message()))};
    }
    std::string text = StrCat("response aborted by the server: ", StatusCodeText(*code));
    if (!reason->empty()) text = StrCat(text, ": ", *reason);
    // A code of 0 means Good in OPC UA and cannot stand for a failure, so kBad replaces it. The
    // text still shows the code received.
    return AssembledMessage{request_id, StatusError(*code != 0 ? *code : kBad, text)};
  }

  if (dropped) {
    if (type == ChunkType::kFinal) finish();
    return std::nullopt;
  }
  size_t held = it == partial_.end() ? 0 : it->second.body.size();
  uint32_t chunks = (it == partial_.end() ? 0 : it->second.chunks) + 1;
  const char* exceeded = nullptr;
  if (max_chunk_count_ != 0 && chunks > max_chunk_count_) exceeded = "chunk count";
  // The second test covers the sum over all unfinished messages. With a limit of 100 and 60 bytes
  // held for one request, a 50-byte chunk of another gives 110, and only that other message fails.
  if (max_message_size_ != 0 &&
      (held + body.size() > max_message_size_ || buffered_ + body.size() > max_message_size_)) {
    exceeded = "message size";
  }
  if (exceeded != nullptr) {
    if (it != partial_.end()) {
      buffered_ -= it->second.body.size();
      // Emptying the body along with the subtraction keeps the sum right: a later finish() or
      // Discard() then subtracts 0 for this marker.
      it->second.body = std::string();
    }
    if (type != ChunkType::kFinal) {
      // Keep a marker so that the rest of this message is swallowed.
      partial_[request_id].dropped = true;
    } else if (it != partial_.end()) {
      partial_.erase(it);
    }
    return AssembledMessage{
        request_id,
        ErrorWithCode(kBadResponseTooLarge, StrCat("response exceeds our ", exceeded, " limit"))};
  }

  if (type == ChunkType::kFinal) {
    std::string complete;
    if (it != partial_.end()) {
      // The size is taken off before the move, as a moved-from string no longer has a dependable
      // size.
      buffered_ -= it->second.body.size();
      complete = std::move(it->second.body);
      partial_.erase(it);
    }
    complete.append(body);
    return AssembledMessage{request_id, std::move(complete)};
  }
  Partial& p = partial_[request_id];
  p.body.append(body);
  p.chunks = chunks;
  buffered_ += body.size();
  return std::nullopt;
}

// Dropped markers are removed too, so a chunk that still arrives for this id afterwards starts a
// new message.
void ChunkAssembler::Discard(uint32_t request_id) {
  auto it = partial_.find(request_id);
  if (it == partial_.end()) return;
  buffered_ -= it->second.body.size();
  partial_.erase(it);
}

std::vector<uint32_t> ChunkAssembler::unfinished() const {
  std::vector<uint32_t> ids;
  ids.reserve(partial_.size());
  for (const auto& [id, p] : partial_) ids.push_back(id);
  return ids;
}

// The parts are views into `body`, which must outlive them. `max_part` must not be 0, as it is a
// divisor.
Result<std::vector<std::string_view>> SplitIntoChunks(std::string_view body, size_t max_part,
                                                      uint32_t max_message_size,
                                                      uint32_t max_chunk_count) {
  if (max_message_size != 0 && body.size() > max_message_size) {
    return ErrorWithCode(kBadRequestTooLarge,
                         StrCat("request of ", body.size(), " bytes exceeds the server's limit of ",
                                max_message_size));
  }
  std::vector<std::string_view> parts;
  // Rounds up: 2500 bytes with a `max_part` of 1000 give 3 parts, of 1000, 1000 and 500 bytes.
  size_t count = body.empty() ? 1 : (body.size() + max_part - 1) / max_part;
  if (max_chunk_count != 0 && count > max_chunk_count) {
    return ErrorWithCode(
        kBadRequestTooLarge,
        StrCat("request needs ", count, " chunks, the server accepts ", max_chunk_count));
  }
  parts.reserve(count);
  // The parts.empty() test lets an empty body through once, producing its single empty part.
  for (size_t off = 0; off < body.size() || parts.empty(); off += max_part) {
    parts.push_back(body.substr(off, max_part));
  }
  return parts;
}

}  // namespace fl::opcua
