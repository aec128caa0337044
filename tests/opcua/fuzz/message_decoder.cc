#include "opcua/fuzz/message_decoder.h"

#include <string>

#include "common/strings.h"
#include "opcua/encoding/headers.h"
#include "opcua/encoding/services.h"
#include "opcua/encoding/status_code.h"
#include "opcua/secure/secure_chunk.h"
#include "opcua/transport/chunk_assembler.h"
#include "opcua/transport/uacp.h"

namespace fl::opcua::fuzz {

namespace {

// Small limits, so that the fuzzer reaches them.
DecodeLimits FuzzLimits() {
  DecodeLimits limits;
  limits.max_string_length = 4096;
  limits.max_array_length = 1000;
  limits.max_array_elements_total = 10000;
  limits.max_depth = 16;
  return limits;
}

template <typename T>
Status DecodeAs(std::string_view bytes) {
  BinaryReader r(bytes, FuzzLimits());
  T v{};
  return Decode(r, &v);
}

// Every structure a server sends to this client.
template <typename... T>
struct Types {};
using ResponseTypes =
    Types<ServiceFault, OpenSecureChannelResponse, GetEndpointsResponse, CreateSessionResponse,
          ActivateSessionResponse, CloseSessionResponse, ReadResponse, WriteResponse,
          CreateSubscriptionResponse, CreateMonitoredItemsResponse, DeleteSubscriptionsResponse,
          PublishResponse, RepublishResponse, TransferSubscriptionsResponse, DataChangeNotification,
          StatusChangeNotification>;

template <typename... T>
void DecodeAsEach(std::string_view bytes, Types<T...>) {
  ((void)DecodeAs<T>(bytes).ok(), ...);
}

template <typename... T>
Status DecodeById(uint32_t id, std::string_view bytes, Types<T...>) {
  Status s = ErrorWithCode(kBadUnknownResponse, StrCat("unknown type id ", id));
  (void)((id == T::kEncodingId ? (s = DecodeAs<T>(bytes), true) : false) || ...);
  return s;
}

// ServiceFault and OpenSecureChannelResponse have no kEncodingId member.
Status DecodeBody(std::string_view body) {
  BinaryReader r(body, FuzzLimits());
  FL_ASSIGN_OR_RETURN(uint32_t id, ReadTypeId(r));
  std::string_view rest = r.Rest();
  DecodeAsEach(rest, ResponseTypes{});
  if (id == encoding_id::kServiceFault) return DecodeAs<ServiceFault>(rest);
  if (id == encoding_id::kOpenSecureChannelResponse)
    return DecodeAs<OpenSecureChannelResponse>(rest);
  return DecodeById(
      id, rest,
      Types<GetEndpointsResponse, CreateSessionResponse, ActivateSessionResponse,
            CloseSessionResponse, ReadResponse, WriteResponse, CreateSubscriptionResponse,
            CreateMonitoredItemsResponse, DeleteSubscriptionsResponse, PublishResponse,
            RepublishResponse, TransferSubscriptionsResponse, DataChangeNotification,
            StatusChangeNotification>{});
}

Status DecodeFrame(std::string frame) {
  FL_ASSIGN_OR_RETURN(FrameHeader h, DecodeFrameHeader(frame));
  std::string_view body = std::string_view(frame).substr(kFrameHeaderSize);
  switch (h.type) {
    case MessageType::kHello:
      return DecodeHello(body).status();
    case MessageType::kAcknowledge:
      return DecodeAcknowledge(body).status();
    case MessageType::kError:
      return DecodeErrorMessage(body).status();
    case MessageType::kReverseHello:
      return OkStatus();
    default:
      break;
  }
  size_t header_size = 0;
  FL_ASSIGN_OR_RETURN(ChunkHeaders ch, DecodeChunkHeaders(frame, &header_size));
  static const std::shared_ptr<SecurityPolicy> none = NoneSecurityPolicy();
  FL_RETURN_IF_ERROR(none->asymmetric_receive().Unseal(&frame, header_size));
  std::string_view msg_body;
  FL_ASSIGN_OR_RETURN(SequenceHeader seq, DecodeSequenceHeader(frame, header_size, &msg_body));
  ChunkAssembler assembler(4096, 4);
  std::optional<AssembledMessage> m = assembler.Add(seq.request_id, ch.frame.chunk_type, msg_body);
  if (!m) return OkStatus();
  if (!m->body.ok()) return m->body.status();
  return DecodeBody(*m->body);
}

}  // namespace

Status DecodeWireMessage(std::string_view data) {
  Status natural = DecodeFrame(std::string(data));
  // The same bytes with a consistent MessageSize, so that mutations get
  // past the size check, and the bytes as a bare body.
  if (data.size() >= kFrameHeaderSize) {
    std::string fixed(data);
    BinaryWriter size;
    size.WriteUInt32(static_cast<uint32_t>(fixed.size()));
    fixed.replace(4, 4, size.data());
    (void)DecodeFrame(std::move(fixed)).ok();
  }
  (void)DecodeBody(data).ok();
  return natural;
}

}  // namespace fl::opcua::fuzz
