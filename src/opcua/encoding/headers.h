// The structures every service message carries (RequestHeader, ResponseHeader,
// ServiceFault; OPC 10000-4 §7.33, §7.34, §7.35) and those of the secure
// channel services (OpenSecureChannel, CloseSecureChannel; OPC 10000-4 §5.5),
// described by their member lists (structure.h), with the binary encoding node
// ids of the service types we use.
//
// A service message body (OPC 10000-6 §5.2.2.15, §6.7.2) is the NodeId of the
// type's binary encoding followed by the structure: WriteTypeId, then Encode;
// ReadTypeId, then Decode of the type it names.
#ifndef FEEDING_LOGGER_OPCUA_ENCODING_HEADERS_H_
#define FEEDING_LOGGER_OPCUA_ENCODING_HEADERS_H_

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "opcua/encoding/binary.h"
#include "opcua/encoding/structure.h"
#include "opcua/encoding/types.h"

namespace fl::opcua {

// Numeric ids (namespace 0) of the DefaultBinary encodings.
namespace encoding_id {
inline constexpr uint32_t kServiceFault = 397;
inline constexpr uint32_t kAnonymousIdentityToken = 321;
inline constexpr uint32_t kUserNameIdentityToken = 324;
inline constexpr uint32_t kX509IdentityToken = 327;
inline constexpr uint32_t kGetEndpointsRequest = 428;
inline constexpr uint32_t kGetEndpointsResponse = 431;
inline constexpr uint32_t kOpenSecureChannelRequest = 446;
inline constexpr uint32_t kOpenSecureChannelResponse = 449;
inline constexpr uint32_t kCloseSecureChannelRequest = 452;
inline constexpr uint32_t kCloseSecureChannelResponse = 455;
inline constexpr uint32_t kCreateSessionRequest = 461;
inline constexpr uint32_t kCreateSessionResponse = 464;
inline constexpr uint32_t kActivateSessionRequest = 467;
inline constexpr uint32_t kActivateSessionResponse = 470;
inline constexpr uint32_t kCloseSessionRequest = 473;
inline constexpr uint32_t kCloseSessionResponse = 476;
inline constexpr uint32_t kReadRequest = 631;
inline constexpr uint32_t kReadResponse = 634;
inline constexpr uint32_t kWriteRequest = 673;
inline constexpr uint32_t kWriteResponse = 676;
inline constexpr uint32_t kDataChangeFilter = 724;
inline constexpr uint32_t kCreateMonitoredItemsRequest = 751;
inline constexpr uint32_t kCreateMonitoredItemsResponse = 754;
inline constexpr uint32_t kDeleteMonitoredItemsRequest = 781;
inline constexpr uint32_t kDeleteMonitoredItemsResponse = 784;
inline constexpr uint32_t kCreateSubscriptionRequest = 787;
inline constexpr uint32_t kCreateSubscriptionResponse = 790;
inline constexpr uint32_t kModifySubscriptionRequest = 793;
inline constexpr uint32_t kModifySubscriptionResponse = 796;
inline constexpr uint32_t kDataChangeNotification = 811;
inline constexpr uint32_t kStatusChangeNotification = 820;
inline constexpr uint32_t kPublishRequest = 826;
inline constexpr uint32_t kPublishResponse = 829;
inline constexpr uint32_t kRepublishRequest = 832;
inline constexpr uint32_t kRepublishResponse = 835;
inline constexpr uint32_t kTransferSubscriptionsRequest = 841;
inline constexpr uint32_t kTransferSubscriptionsResponse = 844;
inline constexpr uint32_t kDeleteSubscriptionsRequest = 847;
inline constexpr uint32_t kDeleteSubscriptionsResponse = 850;
inline constexpr uint32_t kEventNotificationList = 916;
}  // namespace encoding_id

// Writes ns=0;i=<id> in its four-byte form (two-byte when id < 256).
void WriteTypeId(BinaryWriter& w, uint32_t id);
// Reads a NodeId that must be numeric in namespace 0 and returns its id.
Result<uint32_t> ReadTypeId(BinaryReader& r);

struct RequestHeader {
  NodeId authentication_token;
  DateTime timestamp;
  uint32_t request_handle = 0;
  uint32_t return_diagnostics = 0;
  std::string audit_entry_id;
  uint32_t timeout_hint = 0;  // ms
  ExtensionObject additional_header;
  static constexpr auto kMembers =
      std::tuple(&RequestHeader::authentication_token, &RequestHeader::timestamp,
                 &RequestHeader::request_handle, &RequestHeader::return_diagnostics,
                 &RequestHeader::audit_entry_id, &RequestHeader::timeout_hint,
                 &RequestHeader::additional_header);
  bool operator==(const RequestHeader&) const = default;
};

struct ResponseHeader {
  DateTime timestamp;
  uint32_t request_handle = 0;
  uint32_t service_result = 0;
  DiagnosticInfo service_diagnostics;
  std::vector<std::string> string_table;
  ExtensionObject additional_header;
  static constexpr auto kMembers =
      std::tuple(&ResponseHeader::timestamp, &ResponseHeader::request_handle,
                 &ResponseHeader::service_result, &ResponseHeader::service_diagnostics,
                 &ResponseHeader::string_table, &ResponseHeader::additional_header);
  bool operator==(const ResponseHeader&) const = default;
};

// The answer a server may send to any request that it could not process.
struct ServiceFault {
  ResponseHeader response_header;
  static constexpr auto kMembers = std::tuple(&ServiceFault::response_header);
  bool operator==(const ServiceFault&) const = default;
};

enum class SecurityTokenRequestType : uint32_t { kIssue = 0, kRenew = 1 };
enum class MessageSecurityMode : uint32_t {
  kInvalid = 0,
  kNone = 1,
  kSign = 2,
  kSignAndEncrypt = 3
};

struct OpenSecureChannelRequest {
  RequestHeader request_header;
  uint32_t client_protocol_version = 0;
  SecurityTokenRequestType request_type = SecurityTokenRequestType::kIssue;
  MessageSecurityMode security_mode = MessageSecurityMode::kNone;
  std::string client_nonce;
  uint32_t requested_lifetime = 0;  // ms
  static constexpr auto kMembers = std::tuple(
      &OpenSecureChannelRequest::request_header, &OpenSecureChannelRequest::client_protocol_version,
      &OpenSecureChannelRequest::request_type, &OpenSecureChannelRequest::security_mode,
      &OpenSecureChannelRequest::client_nonce, &OpenSecureChannelRequest::requested_lifetime);
  bool operator==(const OpenSecureChannelRequest&) const = default;
};

struct ChannelSecurityToken {
  uint32_t channel_id = 0;
  uint32_t token_id = 0;
  DateTime created_at;
  uint32_t revised_lifetime = 0;  // ms
  static constexpr auto kMembers =
      std::tuple(&ChannelSecurityToken::channel_id, &ChannelSecurityToken::token_id,
                 &ChannelSecurityToken::created_at, &ChannelSecurityToken::revised_lifetime);
  bool operator==(const ChannelSecurityToken&) const = default;
};

struct OpenSecureChannelResponse {
  ResponseHeader response_header;
  uint32_t server_protocol_version = 0;
  ChannelSecurityToken security_token;
  std::string server_nonce;
  static constexpr auto kMembers = std::tuple(&OpenSecureChannelResponse::response_header,
                                              &OpenSecureChannelResponse::server_protocol_version,
                                              &OpenSecureChannelResponse::security_token,
                                              &OpenSecureChannelResponse::server_nonce);
  bool operator==(const OpenSecureChannelResponse&) const = default;
};

// Has no response: the server closes the connection.
struct CloseSecureChannelRequest {
  RequestHeader request_header;
  static constexpr auto kMembers = std::tuple(&CloseSecureChannelRequest::request_header);
  bool operator==(const CloseSecureChannelRequest&) const = default;
};

// Refuses a request type or security mode that is not one of the above.
Status Decode(BinaryReader& r, OpenSecureChannelRequest* v);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_ENCODING_HEADERS_H_
