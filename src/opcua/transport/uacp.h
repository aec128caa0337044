// OPC UA Connection Protocol messages (OPC 10000-6 §7.1.2): the 8-byte
// message header, Hello, Acknowledge and Error, and the limits that HEL/ACK
// negotiate.
//
// Hello, Acknowledge and Error name their message type as kType and their
// fields in wire order as kMembers (the member lists of
// opcua/encoding/structure.h); their encoders and decoders follow from that.
#ifndef FEEDING_LOGGER_OPCUA_TRANSPORT_UACP_H_
#define FEEDING_LOGGER_OPCUA_TRANSPORT_UACP_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.h"
#include "opcua/encoding/binary.h"

namespace fl::opcua {

inline constexpr size_t kFrameHeaderSize = 8;
inline constexpr uint32_t kMinBufferSize = 8192;
inline constexpr size_t kMaxEndpointUrlLength = 4096;

enum class MessageType : uint8_t {
  kHello,
  kAcknowledge,
  kError,
  kReverseHello,
  kOpen,
  kMessage,
  kClose
};

// The third-from-last header byte of every secure conversation chunk.
enum class ChunkType : char { kIntermediate = 'C', kFinal = 'F', kAbort = 'A' };

// "HEL", "ACK", "ERR", "RHE", "OPN", "MSG", "CLO".
std::string_view MessageTypeName(MessageType type);

struct FrameHeader {
  MessageType type = MessageType::kMessage;
  ChunkType chunk_type = ChunkType::kFinal;
  uint32_t message_size = 0;  // including the header
};

// Writes the header with message_size; the caller patches the size when it
// is known only after the body (BinaryWriter::PatchUInt32 at offset 4).
void EncodeFrameHeader(BinaryWriter& w, const FrameHeader& h);
// Rejects unknown message and chunk types and sizes below the header size.
Result<FrameHeader> DecodeFrameHeader(std::string_view eight_bytes);

// What this side announces in HEL and enforces on what it receives.
// 0 means "no limit" for max_message_size and max_chunk_count, as on the wire.
struct TransportLimits {
  uint32_t receive_buffer_size = 65536;          // the largest chunk we accept
  uint32_t send_buffer_size = 65536;             // the largest chunk we send
  uint32_t max_message_size = 16 * 1024 * 1024;  // largest response body we accept
  uint32_t max_chunk_count = 512;                // most chunks of one response
};

struct Hello {
  uint32_t protocol_version = 0;
  uint32_t receive_buffer_size = 0;
  uint32_t send_buffer_size = 0;
  uint32_t max_message_size = 0;
  uint32_t max_chunk_count = 0;
  std::string endpoint_url;
  static constexpr MessageType kType = MessageType::kHello;
  static constexpr auto kMembers =
      std::tuple(&Hello::protocol_version, &Hello::receive_buffer_size, &Hello::send_buffer_size,
                 &Hello::max_message_size, &Hello::max_chunk_count, &Hello::endpoint_url);
};

struct Acknowledge {
  uint32_t protocol_version = 0;
  uint32_t receive_buffer_size = 0;
  uint32_t send_buffer_size = 0;
  uint32_t max_message_size = 0;
  uint32_t max_chunk_count = 0;
  static constexpr MessageType kType = MessageType::kAcknowledge;
  static constexpr auto kMembers =
      std::tuple(&Acknowledge::protocol_version, &Acknowledge::receive_buffer_size,
                 &Acknowledge::send_buffer_size, &Acknowledge::max_message_size,
                 &Acknowledge::max_chunk_count);
};

struct ErrorMessage {
  uint32_t error = 0;
  std::string reason;  // bounded by the frame, which is bounded by our buffer size
  static constexpr MessageType kType = MessageType::kError;
  static constexpr auto kMembers = std::tuple(&ErrorMessage::error, &ErrorMessage::reason);
};

// A complete frame (header included) for each.
std::string EncodeHello(const Hello& m);
std::string EncodeAcknowledge(const Acknowledge& m);
std::string EncodeErrorMessage(const ErrorMessage& m);

// From the body after the header.
Result<Hello> DecodeHello(std::string_view body);
Result<Acknowledge> DecodeAcknowledge(std::string_view body);
Result<ErrorMessage> DecodeErrorMessage(std::string_view body);

// An Error carrying the ERR's code, e.g. "server error: <status text>: <reason>".
Error ErrorFromErrorMessage(const ErrorMessage& m);

// The limits both sides agreed on in HEL/ACK (OPC 10000-6 §7.1.2.4).
struct NegotiatedLimits {
  uint32_t send_chunk_size = 0;      // our chunks may not be larger
  uint32_t receive_chunk_size = 0;   // we accept chunks up to this size
  uint32_t max_request_size = 0;     // server's MaxMessageSize for our bodies; 0 = none
  uint32_t max_request_chunks = 0;   // server's MaxChunkCount; 0 = none
  uint32_t max_response_size = 0;    // ours; 0 = none
  uint32_t max_response_chunks = 0;  // ours; 0 = none
};

// Applies the server's revised values to ours; errors for an ACK that
// violates the protocol (buffers below 8192 bytes).
Result<NegotiatedLimits> Negotiate(const TransportLimits& ours, const Acknowledge& ack);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_TRANSPORT_UACP_H_
