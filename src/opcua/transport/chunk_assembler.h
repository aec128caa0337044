// Reassembly of secure conversation messages from their chunks (OPC 10000-6
// §6.7.2): the bodies of 'C' chunks are kept per request id until the 'F'
// chunk completes the message; an 'A' chunk aborts that one message.
//
// The assembler enforces our receive limits: a message that grows beyond
// max_message_size or max_chunk_count fails alone (BadResponseTooLarge) and
// its remaining chunks are dropped; the bytes held for unfinished messages
// together never exceed max_message_size. Not thread-safe (the thread that
// reads the socket owns it).
#ifndef FEEDING_LOGGER_OPCUA_TRANSPORT_CHUNK_ASSEMBLER_H_
#define FEEDING_LOGGER_OPCUA_TRANSPORT_CHUNK_ASSEMBLER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "opcua/transport/uacp.h"

namespace fl::opcua {

// The outcome of one message: its body, or the error that ended it.
struct AssembledMessage {
  uint32_t request_id = 0;
  Result<std::string> body = std::string();
};

class ChunkAssembler {
 public:
  // 0 means no limit, as on the wire.
  ChunkAssembler(uint32_t max_message_size, uint32_t max_chunk_count);

  // Adds the body of one chunk (the bytes after the sequence header, with
  // padding and signature already removed). Returns the message it
  // completes or ends, if any. An abort body that does not decode ends the
  // message with BadDecodingError.
  std::optional<AssembledMessage> Add(uint32_t request_id, ChunkType type, std::string_view body);

  // Forgets the unfinished message of `request_id` (its request is no longer
  // waited for), so that it stops counting against the budget.
  void Discard(uint32_t request_id);

  // The request ids of unfinished messages.
  std::vector<uint32_t> unfinished() const;

  // Bytes held for unfinished messages.
  size_t buffered() const { return buffered_; }

 private:
  struct Partial {
    std::string body;
    uint32_t chunks = 0;
    bool dropped = false;  // failed already; swallow the rest
  };

  uint32_t max_message_size_;
  uint32_t max_chunk_count_;
  std::map<uint32_t, Partial> partial_;
  size_t buffered_ = 0;
};

// Splits `body` into parts of at most `max_part` bytes (at least one part,
// empty for an empty body). Fails with BadRequestTooLarge beyond the
// server's MaxMessageSize or MaxChunkCount (0 = no limit).
Result<std::vector<std::string_view>> SplitIntoChunks(std::string_view body, size_t max_part,
                                                      uint32_t max_message_size,
                                                      uint32_t max_chunk_count);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_TRANSPORT_CHUNK_ASSEMBLER_H_
