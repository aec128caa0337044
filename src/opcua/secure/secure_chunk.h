// The headers of secure conversation chunks (OPC 10000-6 §6.7.2): after the
// message header the SecureChannelId, then the asymmetric security header
// (OPN) or the token id (MSG, CLO), then the sequence header. Pure functions,
// shared by the channel, its tests and the fuzz target.
//
// The asymmetric security header and the sequence header name their fields in
// wire order as kMembers (the member lists of opcua/encoding/structure.h).
#ifndef FEEDING_LOGGER_OPCUA_SECURE_SECURE_CHUNK_H_
#define FEEDING_LOGGER_OPCUA_SECURE_SECURE_CHUNK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.h"
#include "opcua/secure/security_policy.h"
#include "opcua/transport/uacp.h"

namespace fl::opcua {

inline constexpr size_t kSequenceHeaderSize = 8;

// Sequence numbers of the legacy policies wrap after this value to one
// below 1024 (OPC 10000-6 §6.7.2.4).
inline constexpr uint32_t kLastSequenceNumberBeforeWrap = 4294966271u;

struct AsymmetricHeader {
  std::string policy_uri;
  std::string sender_certificate;
  std::string receiver_thumbprint;
  static constexpr auto kMembers =
      std::tuple(&AsymmetricHeader::policy_uri, &AsymmetricHeader::sender_certificate,
                 &AsymmetricHeader::receiver_thumbprint);
};

// Everything before the sequence header.
struct ChunkHeaders {
  FrameHeader frame;
  uint32_t channel_id = 0;
  AsymmetricHeader asymmetric;  // kOpen only
  uint32_t token_id = 0;        // kMessage and kClose only
};

struct SequenceHeader {
  uint32_t sequence_number = 0;
  uint32_t request_id = 0;
  static constexpr auto kMembers =
      std::tuple(&SequenceHeader::sequence_number, &SequenceHeader::request_id);
};

// Writes the headers (MessageSize left 0 for ChunkProtection::Seal); the
// returned size is the `header_size` of ChunkProtection.
std::string EncodeChunkHeaders(const ChunkHeaders& h);

// One complete sealed chunk around `body`.
Result<std::string> EncodeChunk(const ChunkHeaders& h, SequenceHeader seq, std::string_view body,
                                const ChunkProtection& protection);

// Decodes the headers of an OPN, MSG or CLO frame; `header_size` receives
// where the (possibly encrypted) sequence header begins.
Result<ChunkHeaders> DecodeChunkHeaders(std::string_view frame, size_t* header_size);

// Decodes the sequence header at `header_size` of an unsealed chunk; `body`
// receives the rest.
Result<SequenceHeader> DecodeSequenceHeader(std::string_view chunk, size_t header_size,
                                            std::string_view* body);

// The sequence number after `n`.
uint32_t NextSequenceNumber(uint32_t n);

// Whether `n` may follow `last` (exactly +1, or the wrap).
bool IsNextSequenceNumber(uint32_t last, uint32_t n);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_SECURE_SECURE_CHUNK_H_
