// The service structures the client uses (OPC 10000-4 §5.4 to §5.13, field
// order as in OPC 10000-6 Annex / Opc.Ua.Types.bsd), each with its member
// list for the binary Encode/Decode of structure.h, and the framing of a whole
// service message body:
//
//   discovery     GetEndpoints (+EndpointDescription, ApplicationDescription,
//                 UserTokenPolicy)
//   session       CreateSession, ActivateSession (+identity tokens,
//                 SignatureData, SignedSoftwareCertificate), CloseSession
//   attributes    Read (+ReadValueId), Write (+WriteValue)
//   subscription  CreateSubscription, CreateMonitoredItems (+item request,
//                 result, MonitoringParameters), DeleteSubscriptions,
//                 Publish (+acknowledgement, NotificationMessage and its
//                 DataChange/StatusChange notifications), Republish,
//                 TransferSubscriptions
//
// Every request and response type names its DefaultBinary encoding id as
// kEncodingId. EncodeMessage writes that id and the structure; DecodeMessage
// reads a message body, turning a ServiceFault into an error. Decoding is
// bounded by the BinaryReader's limits and never throws.
#ifndef FEEDING_LOGGER_OPCUA_ENCODING_SERVICES_H_
#define FEEDING_LOGGER_OPCUA_ENCODING_SERVICES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "opcua/encoding/binary.h"
#include "opcua/encoding/headers.h"
#include "opcua/encoding/structure.h"
#include "opcua/encoding/types.h"

namespace fl::opcua {

// Attribute id of the Value attribute (OPC 10000-6 §A.1).
inline constexpr uint32_t kAttributeValue = 13;

// The binary encoding sends an enumeration as 32 bits, hence the uint32_t base. The numbers are
// the wire values, so entries cannot be renumbered.
enum class ApplicationType : uint32_t {
  kServer = 0,
  kClient = 1,
  kClientAndServer = 2,
  kDiscoveryServer = 3
};
// Says which identity token a policy takes: kAnonymous goes with AnonymousIdentityToken and
// kUserName with UserNameIdentityToken.
enum class UserTokenType : uint32_t {
  kAnonymous = 0,
  kUserName = 1,
  kCertificate = 2,
  kIssuedToken = 3
};
// Selects the timestamps the server puts into the DataValues it returns, for reads and for
// monitored items alike.
enum class TimestampsToReturn : uint32_t { kSource = 0, kServer = 1, kBoth = 2, kNeither = 3 };
// kSampling fills an item's queue without reporting it; kReporting also sends the queue in
// notifications.
enum class MonitoringMode : uint32_t { kDisabled = 0, kSampling = 1, kReporting = 2 };

// ---------------------------------------------- discovery (OPC 10000-4 §5.4.4, §7.1, §7.10, §7.41)

struct ApplicationDescription {
  // The structure serves both sides: the client describes itself with it in CreateSessionRequest,
  // and a server is described by it inside EndpointDescription.
  std::string application_uri;
  std::string product_uri;
  LocalizedText application_name;
  // The default fits the client's own description; decoding an endpoint overwrites it with what
  // the server sent.
  ApplicationType application_type = ApplicationType::kClient;
  std::string gateway_server_uri;
  std::string discovery_profile_uri;
  std::vector<std::string> discovery_urls;
  // The order of this tuple is the order on the wire, and the encoding carries no field names or
  // tags. Swapping two entries or leaving one out makes the reader take later bytes for the wrong
  // fields, so a new field must be added here at its place as well as above.
  static constexpr auto kMembers = std::tuple(
      &ApplicationDescription::application_uri, &ApplicationDescription::product_uri,
      &ApplicationDescription::application_name, &ApplicationDescription::application_type,
      &ApplicationDescription::gateway_server_uri, &ApplicationDescription::discovery_profile_uri,
      &ApplicationDescription::discovery_urls);
  // Being defaulted, the comparison picks up a new field by itself, as long as the field's type
  // has operator== too. The member list does not.
  bool operator==(const ApplicationDescription&) const = default;
};

// One way of logging in that an endpoint offers. The client picks one and repeats its policy_id in
// the identity token, which tells the server which policy was chosen.
struct UserTokenPolicy {
  std::string policy_id;
  UserTokenType token_type = UserTokenType::kAnonymous;
  // This and the issuer URL matter only for kIssuedToken.
  std::string issued_token_type;
  std::string issuer_endpoint_url;
  // Policy for protecting the token's secret. If empty, the endpoint's own security_policy_uri
  // applies.
  std::string security_policy_uri;
  static constexpr auto kMembers =
      std::tuple(&UserTokenPolicy::policy_id, &UserTokenPolicy::token_type,
                 &UserTokenPolicy::issued_token_type, &UserTokenPolicy::issuer_endpoint_url,
                 &UserTokenPolicy::security_policy_uri);
  bool operator==(const UserTokenPolicy&) const = default;
};

// One combination of address, security mode, policy and login choices; a server often lists
// several under the same URL. The list comes from GetEndpoints and again in CreateSessionResponse,
// so a client can compare the two.
struct EndpointDescription {
  std::string endpoint_url;
  ApplicationDescription server;
  std::string server_certificate;  // DER bytes
  // Starts as kInvalid, so a description that was never filled in does not pass for an endpoint
  // without security, which is kNone = 1.
  MessageSecurityMode security_mode = MessageSecurityMode::kInvalid;
  std::string security_policy_uri;
  std::vector<UserTokenPolicy> user_identity_tokens;
  std::string transport_profile_uri;
  // The server's ranking of its own endpoints, higher being more secure; levels of different
  // servers do not compare. It is a single byte on the wire, so a wider type here would shift what
  // follows.
  uint8_t security_level = 0;
  static constexpr auto kMembers = std::tuple(
      &EndpointDescription::endpoint_url, &EndpointDescription::server,
      &EndpointDescription::server_certificate, &EndpointDescription::security_mode,
      &EndpointDescription::security_policy_uri, &EndpointDescription::user_identity_tokens,
      &EndpointDescription::transport_profile_uri, &EndpointDescription::security_level);
  bool operator==(const EndpointDescription&) const = default;
};

// Discovery needs a secure channel but no session, so the header's authentication token can stay
// null.
struct GetEndpointsRequest {
  // EncodeMessage and DecodeMessage take the id from the type, so a message structure without this
  // constant does not compile with them. It stays out of kMembers because the id precedes the
  // structure and is not part of it.
  static constexpr uint32_t kEncodingId = encoding_id::kGetEndpointsRequest;
  RequestHeader request_header;
  std::string endpoint_url;
  std::vector<std::string> locale_ids;
  // An empty list asks for endpoints of any transport profile.
  std::vector<std::string> profile_uris;
  static constexpr auto kMembers =
      std::tuple(&GetEndpointsRequest::request_header, &GetEndpointsRequest::endpoint_url,
                 &GetEndpointsRequest::locale_ids, &GetEndpointsRequest::profile_uris);
  bool operator==(const GetEndpointsRequest&) const = default;
};

struct GetEndpointsResponse {
  static constexpr uint32_t kEncodingId = encoding_id::kGetEndpointsResponse;
  ResponseHeader response_header;
  // Each element is decoded through its own member list, which in turn pulls in the
  // ApplicationDescription and the UserTokenPolicy array.
  std::vector<EndpointDescription> endpoints;
  static constexpr auto kMembers =
      std::tuple(&GetEndpointsResponse::response_header, &GetEndpointsResponse::endpoints);
  bool operator==(const GetEndpointsResponse&) const = default;
};

// ------------------------------------------------- session (OPC 10000-4 §5.6, §7.32, §7.33, §7.36)

struct SignatureData {
  std::string algorithm;
  // Raw bytes in a std::string, not text; they may contain zero bytes. String and ByteString have
  // the same wire form, a 32-bit length and then the bytes, so one member type serves both.
  std::string signature;
  static constexpr auto kMembers = std::tuple(&SignatureData::algorithm, &SignatureData::signature);
  bool operator==(const SignatureData&) const = default;
};

// Needed to get past the certificate arrays in the session messages, as a field cannot be skipped
// without knowing its layout. Both members are raw bytes.
struct SignedSoftwareCertificate {
  std::string certificate_data;
  std::string signature;
  static constexpr auto kMembers = std::tuple(&SignedSoftwareCertificate::certificate_data,
                                              &SignedSoftwareCertificate::signature);
  bool operator==(const SignedSoftwareCertificate&) const = default;
};

// First of two steps: the session created here is not usable until ActivateSession has succeeded.
struct CreateSessionRequest {
  static constexpr uint32_t kEncodingId = encoding_id::kCreateSessionRequest;
  RequestHeader request_header;
  ApplicationDescription client_description;
  std::string server_uri;
  std::string endpoint_url;
  std::string session_name;
  // The server signs the client certificate followed by this nonce, so the client must keep the
  // exact bytes until it has checked server_signature.
  std::string client_nonce;
  std::string client_certificate;
  // A proposal only; the value that governs is revised_session_timeout in the response. One minute
  // is 60000.0.
  double requested_session_timeout = 0;  // ms
  // Largest response body in bytes that the client accepts; 0 sets no limit.
  uint32_t max_response_message_size = 0;
  static constexpr auto kMembers = std::tuple(
      &CreateSessionRequest::request_header, &CreateSessionRequest::client_description,
      &CreateSessionRequest::server_uri, &CreateSessionRequest::endpoint_url,
      &CreateSessionRequest::session_name, &CreateSessionRequest::client_nonce,
      &CreateSessionRequest::client_certificate, &CreateSessionRequest::requested_session_timeout,
      &CreateSessionRequest::max_response_message_size);
  bool operator==(const CreateSessionRequest&) const = default;
};

struct CreateSessionResponse {
  static constexpr uint32_t kEncodingId = encoding_id::kCreateSessionResponse;
  ResponseHeader response_header;
  NodeId session_id;
  // Goes into RequestHeader::authentication_token of the requests that follow and binds them to
  // the session. It should be kept out of logs; session_id is the one meant for display.
  NodeId authentication_token;
  double revised_session_timeout = 0;  // ms
  // Keep it for ActivateSession: client_signature is made over the server certificate followed by
  // this nonce.
  std::string server_nonce;
  std::string server_certificate;
  std::vector<EndpointDescription> server_endpoints;
  std::vector<SignedSoftwareCertificate> server_software_certificates;
  // Proves that the server holds the private key of its certificate. Decoding only extracts it;
  // verifying it is up to the caller.
  SignatureData server_signature;
  // The opposite direction of max_response_message_size: the largest request body the server
  // accepts.
  uint32_t max_request_message_size = 0;
  static constexpr auto kMembers = std::tuple(
      &CreateSessionResponse::response_header, &CreateSessionResponse::session_id,
      &CreateSessionResponse::authentication_token, &CreateSessionResponse::revised_session_timeout,
      &CreateSessionResponse::server_nonce, &CreateSessionResponse::server_certificate,
      &CreateSessionResponse::server_endpoints,
      &CreateSessionResponse::server_software_certificates,
      &CreateSessionResponse::server_signature, &CreateSessionResponse::max_request_message_size);
  bool operator==(const CreateSessionResponse&) const = default;
};

// Identity tokens travel inside an ExtensionObject (MakeExtensionObject).
struct AnonymousIdentityToken {
  // MakeExtensionObject uses this id as the object's type_id. A token has no request header, since
  // it is not a message of its own.
  static constexpr uint32_t kEncodingId = encoding_id::kAnonymousIdentityToken;
  std::string policy_id;
  static constexpr auto kMembers = std::tuple(&AnonymousIdentityToken::policy_id);
  bool operator==(const AnonymousIdentityToken&) const = default;
};

struct UserNameIdentityToken {
  static constexpr uint32_t kEncodingId = encoding_id::kUserNameIdentityToken;
  std::string policy_id;
  std::string user_name;
  // Nothing in this structure encrypts: the bytes are sent as they stand, so the caller must have
  // applied the algorithm named below.
  std::string password;  // bytes; encrypted unless the policy is None
  // Stays empty when the password is sent without encryption.
  std::string encryption_algorithm;
  static constexpr auto kMembers =
      std::tuple(&UserNameIdentityToken::policy_id, &UserNameIdentityToken::user_name,
                 &UserNameIdentityToken::password, &UserNameIdentityToken::encryption_algorithm);
  bool operator==(const UserNameIdentityToken&) const = default;
};

// Second step of opening a session, and also the way to bind an existing session to a new secure
// channel or to change its user. The signature depends on the latest server nonce, so the request
// can only be built after the previous response has been read.
struct ActivateSessionRequest {
  static constexpr uint32_t kEncodingId = encoding_id::kActivateSessionRequest;
  RequestHeader request_header;
  SignatureData client_signature;
  std::vector<SignedSoftwareCertificate> client_software_certificates;
  std::vector<std::string> locale_ids;
  // Holds one of the token structures, wrapped by MakeExtensionObject, so the request has the same
  // layout whatever the kind of login.
  ExtensionObject user_identity_token;
  // For tokens that prove possession of a key, such as certificates; it stays empty for anonymous
  // and user name logins.
  SignatureData user_token_signature;
  static constexpr auto kMembers = std::tuple(
      &ActivateSessionRequest::request_header, &ActivateSessionRequest::client_signature,
      &ActivateSessionRequest::client_software_certificates, &ActivateSessionRequest::locale_ids,
      &ActivateSessionRequest::user_identity_token, &ActivateSessionRequest::user_token_signature);
  bool operator==(const ActivateSessionRequest&) const = default;
};

struct ActivateSessionResponse {
  static constexpr uint32_t kEncodingId = encoding_id::kActivateSessionResponse;
  ResponseHeader response_header;
  // Replaces the nonce from CreateSessionResponse: the next activation of this session must sign
  // this one.
  std::string server_nonce;
  // These belong to the software certificates of the request, not to the login. A refused login
  // shows in the header's service_result.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto kMembers =
      std::tuple(&ActivateSessionResponse::response_header, &ActivateSessionResponse::server_nonce,
                 &ActivateSessionResponse::results, &ActivateSessionResponse::diagnostic_infos);
  bool operator==(const ActivateSessionResponse&) const = default;
};

struct CloseSessionRequest {
  static constexpr uint32_t kEncodingId = encoding_id::kCloseSessionRequest;
  RequestHeader request_header;
  // If false, the subscriptions outlive the session until their lifetime runs out, and another
  // session can take them over with TransferSubscriptions. If true, they are deleted along with
  // it.
  bool delete_subscriptions = false;
  static constexpr auto kMembers =
      std::tuple(&CloseSessionRequest::request_header, &CloseSessionRequest::delete_subscriptions);
  bool operator==(const CloseSessionRequest&) const = default;
};

struct CloseSessionResponse {
  static constexpr uint32_t kEncodingId = encoding_id::kCloseSessionResponse;
  // The only content, so the outcome of closing is its service_result, which the caller must look
  // at.
  ResponseHeader response_header;
  static constexpr auto kMembers = std::tuple(&CloseSessionResponse::response_header);
  bool operator==(const CloseSessionResponse&) const = default;
};

// ------------------------------------------------ attributes (OPC 10000-4 §5.10.2, §5.10.4, §7.29)

struct ReadValueId {
  // Names what to read: a node, one of its attributes and, if wanted, part of an array. Read and
  // monitored items both use it, with the Value attribute as the default.
  NodeId node_id;
  uint32_t attribute_id = kAttributeValue;
  // Empty selects the whole value; "0:2" selects the first three elements, as both ends are
  // included.
  std::string index_range;
  QualifiedName data_encoding;
  static constexpr auto kMembers =
      std::tuple(&ReadValueId::node_id, &ReadValueId::attribute_id, &ReadValueId::index_range,
                 &ReadValueId::data_encoding);
  bool operator==(const ReadValueId&) const = default;
};

struct ReadRequest {
  static constexpr uint32_t kEncodingId = encoding_id::kReadRequest;
  RequestHeader request_header;
  // The greatest age of a cached value that the client accepts; 0 asks the server for a new value
  // from the source.
  double max_age = 0;  // ms
  TimestampsToReturn timestamps_to_return = TimestampsToReturn::kBoth;
  // The order matters: results carry no node id and are matched by position.
  std::vector<ReadValueId> nodes_to_read;
  static constexpr auto kMembers =
      std::tuple(&ReadRequest::request_header, &ReadRequest::max_age,
                 &ReadRequest::timestamps_to_return, &ReadRequest::nodes_to_read);
  bool operator==(const ReadRequest&) const = default;
};

struct ReadResponse {
  static constexpr uint32_t kEncodingId = encoding_id::kReadResponse;
  ResponseHeader response_header;
  // Entry i answers nodes_to_read[i]. Each DataValue has its own status, so a good service_result
  // does not mean that each read worked. Decoding cannot compare the count with the request, so
  // check the size before indexing.
  std::vector<DataValue> results;
  // Often empty even when there are results, as diagnostics come only if return_diagnostics asked
  // for them; do not index it in step with results.
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto kMembers = std::tuple(
      &ReadResponse::response_header, &ReadResponse::results, &ReadResponse::diagnostic_infos);
  bool operator==(const ReadResponse&) const = default;
};

// Begins like ReadValueId but has the value where that has data_encoding, so the two are not
// interchangeable on the wire.
struct WriteValue {
  NodeId node_id;
  uint32_t attribute_id = kAttributeValue;
  std::string index_range;
  // A DataValue can also carry a status and timestamps. Servers may refuse a write that sets them,
  // so fill in only what is meant to be written.
  DataValue value;
  static constexpr auto kMembers = std::tuple(&WriteValue::node_id, &WriteValue::attribute_id,
                                              &WriteValue::index_range, &WriteValue::value);
  bool operator==(const WriteValue&) const = default;
};

struct WriteRequest {
  static constexpr uint32_t kEncodingId = encoding_id::kWriteRequest;
  RequestHeader request_header;
  // Writes are judged one by one: some can take effect while others in the same request fail.
  std::vector<WriteValue> nodes_to_write;
  static constexpr auto kMembers =
      std::tuple(&WriteRequest::request_header, &WriteRequest::nodes_to_write);
  bool operator==(const WriteRequest&) const = default;
};

struct WriteResponse {
  static constexpr uint32_t kEncodingId = encoding_id::kWriteResponse;
  ResponseHeader response_header;
  // Matched to nodes_to_write by position, and to be checked even when service_result is good.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto kMembers = std::tuple(
      &WriteResponse::response_header, &WriteResponse::results, &WriteResponse::diagnostic_infos);
  bool operator==(const WriteResponse&) const = default;
};

// ------------------------------------------- subscription (OPC 10000-4 §5.12, §5.13, §7.21, §7.22)

struct CreateSubscriptionRequest {
  static constexpr uint32_t kEncodingId = encoding_id::kCreateSubscriptionRequest;
  RequestHeader request_header;
  double requested_publishing_interval = 0;  // ms
  // Both counts are in publishing intervals, not in time. At 500 ms, a keep-alive count of 10
  // means a sign of life after 5 s without data. The lifetime count should be at least three times
  // the keep-alive count, here 30 or 15 s.
  uint32_t requested_lifetime_count = 0;
  uint32_t requested_max_keep_alive_count = 0;
  // Limits the notifications in one publish response; 0 sets no limit.
  uint32_t max_notifications_per_publish = 0;
  // Off by default: a subscription created without setting this sends keep-alives but no data.
  bool publishing_enabled = false;
  // Ranks the subscriptions of one session when several are ready to publish; the higher number
  // goes first.
  uint8_t priority = 0;
  static constexpr auto kMembers = std::tuple(
      &CreateSubscriptionRequest::request_header,
      &CreateSubscriptionRequest::requested_publishing_interval,
      &CreateSubscriptionRequest::requested_lifetime_count,
      &CreateSubscriptionRequest::requested_max_keep_alive_count,
      &CreateSubscriptionRequest::max_notifications_per_publish,
      &CreateSubscriptionRequest::publishing_enabled, &CreateSubscriptionRequest::priority);
  bool operator==(const CreateSubscriptionRequest&) const = default;
};

struct CreateSubscriptionResponse {
  static constexpr uint32_t kEncodingId = encoding_id::kCreateSubscriptionResponse;
  ResponseHeader response_header;
  // Identifies the subscription in the later calls for monitored items, acknowledgements,
  // republishing, transfer and deletion, so it must be kept.
  uint32_t subscription_id = 0;
  // Times revised_max_keep_alive_count, this is the longest silence to expect: 1000 ms times 10 is
  // 10 s. Timeouts should be worked out from the revised values, as the server need not grant the
  // requested ones.
  double revised_publishing_interval = 0;
  uint32_t revised_lifetime_count = 0;
  uint32_t revised_max_keep_alive_count = 0;
  static constexpr auto kMembers = std::tuple(
      &CreateSubscriptionResponse::response_header, &CreateSubscriptionResponse::subscription_id,
      &CreateSubscriptionResponse::revised_publishing_interval,
      &CreateSubscriptionResponse::revised_lifetime_count,
      &CreateSubscriptionResponse::revised_max_keep_alive_count);
  bool operator==(const CreateSubscriptionResponse&) const = default;
};

struct MonitoringParameters {
  // Chosen by the client and sent back in MonitoredItemNotification, which names no node. Two
  // items of a subscription with the same handle could not be told apart.
  uint32_t client_handle = 0;
  double sampling_interval = 0;  // ms; 0: the server's fastest rate
  ExtensionObject filter;        // none: the server's default data-change filter
  // With a queue of one, only the latest value survives until the next publish, so sampling faster
  // than publishing needs a longer queue to keep what lies between.
  uint32_t queue_size = 0;
  // Decides what gives way when the queue is full. With room for two and samples 1, 2, 3, true
  // leaves 2 and 3, while false replaces the newest entry and leaves 1 and 3.
  bool discard_oldest = false;
  static constexpr auto kMembers =
      std::tuple(&MonitoringParameters::client_handle, &MonitoringParameters::sampling_interval,
                 &MonitoringParameters::filter, &MonitoringParameters::queue_size,
                 &MonitoringParameters::discard_oldest);
  bool operator==(const MonitoringParameters&) const = default;
};

struct MonitoredItemCreateRequest {
  ReadValueId item_to_monitor;
  MonitoringMode monitoring_mode = MonitoringMode::kReporting;
  // Proposals again: the sampling interval and queue size actually in force come back in
  // MonitoredItemCreateResult.
  MonitoringParameters requested_parameters;
  static constexpr auto kMembers = std::tuple(&MonitoredItemCreateRequest::item_to_monitor,
                                              &MonitoredItemCreateRequest::monitoring_mode,
                                              &MonitoredItemCreateRequest::requested_parameters);
  bool operator==(const MonitoredItemCreateRequest&) const = default;
};

struct MonitoredItemCreateResult {
  // Look at this first; if it is bad, the item was not created and the fields below describe
  // nothing.
  StatusCode status_code;
  // The server's id for the item, needed to modify or delete it. Notifications use client_handle
  // instead, so a client that does both has to remember both.
  uint32_t monitored_item_id = 0;
  double revised_sampling_interval = 0;
  uint32_t revised_queue_size = 0;
  ExtensionObject filter_result;
  static constexpr auto kMembers = std::tuple(
      &MonitoredItemCreateResult::status_code, &MonitoredItemCreateResult::monitored_item_id,
      &MonitoredItemCreateResult::revised_sampling_interval,
      &MonitoredItemCreateResult::revised_queue_size, &MonitoredItemCreateResult::filter_result);
  bool operator==(const MonitoredItemCreateResult&) const = default;
};

struct CreateMonitoredItemsRequest {
  static constexpr uint32_t kEncodingId = encoding_id::kCreateMonitoredItemsRequest;
  RequestHeader request_header;
  // Taken from CreateSubscriptionResponse, so that call has to succeed first.
  uint32_t subscription_id = 0;
  TimestampsToReturn timestamps_to_return = TimestampsToReturn::kBoth;
  std::vector<MonitoredItemCreateRequest> items_to_create;
  static constexpr auto kMembers = std::tuple(&CreateMonitoredItemsRequest::request_header,
                                              &CreateMonitoredItemsRequest::subscription_id,
                                              &CreateMonitoredItemsRequest::timestamps_to_return,
                                              &CreateMonitoredItemsRequest::items_to_create);
  bool operator==(const CreateMonitoredItemsRequest&) const = default;
};

struct CreateMonitoredItemsResponse {
  static constexpr uint32_t kEncodingId = encoding_id::kCreateMonitoredItemsResponse;
  ResponseHeader response_header;
  // One result for each entry of items_to_create, in the same order. As no handle is repeated
  // here, position is the only link back to the request.
  std::vector<MonitoredItemCreateResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto kMembers = std::tuple(&CreateMonitoredItemsResponse::response_header,
                                              &CreateMonitoredItemsResponse::results,
                                              &CreateMonitoredItemsResponse::diagnostic_infos);
  bool operator==(const CreateMonitoredItemsResponse&) const = default;
};

struct DeleteSubscriptionsRequest {
  static constexpr uint32_t kEncodingId = encoding_id::kDeleteSubscriptionsRequest;
  RequestHeader request_header;
  std::vector<uint32_t> subscription_ids;
  static constexpr auto kMembers = std::tuple(&DeleteSubscriptionsRequest::request_header,
                                              &DeleteSubscriptionsRequest::subscription_ids);
  bool operator==(const DeleteSubscriptionsRequest&) const = default;
};

struct DeleteSubscriptionsResponse {
  static constexpr uint32_t kEncodingId = encoding_id::kDeleteSubscriptionsResponse;
  ResponseHeader response_header;
  // In the order of subscription_ids. An id the server no longer knows gives a bad code in its own
  // entry and does not stop the others.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto kMembers = std::tuple(&DeleteSubscriptionsResponse::response_header,
                                              &DeleteSubscriptionsResponse::results,
                                              &DeleteSubscriptionsResponse::diagnostic_infos);
  bool operator==(const DeleteSubscriptionsResponse&) const = default;
};

// Lets the server drop a message from its retransmission queue, after which Republish can no
// longer return it. Acknowledge a message only once it has been dealt with.
struct SubscriptionAcknowledgement {
  uint32_t subscription_id = 0;
  uint32_t sequence_number = 0;
  static constexpr auto kMembers = std::tuple(&SubscriptionAcknowledgement::subscription_id,
                                              &SubscriptionAcknowledgement::sequence_number);
  bool operator==(const SubscriptionAcknowledgement&) const = default;
};

struct PublishRequest {
  static constexpr uint32_t kEncodingId = encoding_id::kPublishRequest;
  RequestHeader request_header;
  // The request names no subscription to publish: the server holds it until one of the session's
  // subscriptions has something to send. The acknowledgements merely ride along and may concern
  // several subscriptions.
  std::vector<SubscriptionAcknowledgement> subscription_acknowledgements;
  static constexpr auto kMembers =
      std::tuple(&PublishRequest::request_header, &PublishRequest::subscription_acknowledgements);
  bool operator==(const PublishRequest&) const = default;
};

// `notification_data` holds DataChangeNotification, StatusChangeNotification
// or EventNotificationList bodies; see DecodeExtensionObject.
struct NotificationMessage {
  // Counts up by one for each message of a subscription, so a jump from 7 to 10 means that 8 and 9
  // were missed. A keep-alive carries the number of the next message without using it up. After
  // the largest 32-bit value the count goes on at 1, not 0.
  uint32_t sequence_number = 0;
  DateTime publish_time;
  // Empty in a keep-alive. The bodies are still encoded at this point, so a PublishResponse can
  // decode well and one of its notifications still fail later in DecodeExtensionObject.
  std::vector<ExtensionObject> notification_data;
  static constexpr auto kMembers =
      std::tuple(&NotificationMessage::sequence_number, &NotificationMessage::publish_time,
                 &NotificationMessage::notification_data);
  bool operator==(const NotificationMessage&) const = default;
};

struct PublishResponse {
  static constexpr uint32_t kEncodingId = encoding_id::kPublishResponse;
  ResponseHeader response_header;
  // The subscription that the message below belongs to; it need not be one that the request
  // acknowledged.
  uint32_t subscription_id = 0;
  // Messages that the server still holds for this subscription. A missed number that is not listed
  // here cannot be fetched with Republish.
  std::vector<uint32_t> available_sequence_numbers;
  // Set when the message did not hold all that was ready, for instance because of
  // max_notifications_per_publish; the rest follows in further responses.
  bool more_notifications = false;
  NotificationMessage notification_message;
  std::vector<StatusCode> results;  // one per acknowledgement sent
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto kMembers =
      std::tuple(&PublishResponse::response_header, &PublishResponse::subscription_id,
                 &PublishResponse::available_sequence_numbers, &PublishResponse::more_notifications,
                 &PublishResponse::notification_message, &PublishResponse::results,
                 &PublishResponse::diagnostic_infos);
  bool operator==(const PublishResponse&) const = default;
};

// Has no encoding id, as it occurs only as an array element inside DataChangeNotification and is
// written there without a type id.
struct MonitoredItemNotification {
  uint32_t client_handle = 0;
  DataValue value;
  static constexpr auto kMembers =
      std::tuple(&MonitoredItemNotification::client_handle, &MonitoredItemNotification::value);
  bool operator==(const MonitoredItemNotification&) const = default;
};

struct DataChangeNotification {
  static constexpr uint32_t kEncodingId = encoding_id::kDataChangeNotification;
  // The same client_handle can occur more than once if the item's queue held several samples, so a
  // handler must go through the entries in order and not keep just one per handle.
  std::vector<MonitoredItemNotification> monitored_items;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto kMembers = std::tuple(&DataChangeNotification::monitored_items,
                                              &DataChangeNotification::diagnostic_infos);
  bool operator==(const DataChangeNotification&) const = default;
};

struct StatusChangeNotification {
  static constexpr uint32_t kEncodingId = encoding_id::kStatusChangeNotification;
  // Concerns the subscription as a whole, not one item: a timeout code says that its lifetime ran
  // out, and GoodSubscriptionTransferred that another session took it over.
  StatusCode status;
  DiagnosticInfo diagnostic_info;
  static constexpr auto kMembers =
      std::tuple(&StatusChangeNotification::status, &StatusChangeNotification::diagnostic_info);
  bool operator==(const StatusChangeNotification&) const = default;
};

struct RepublishRequest {
  static constexpr uint32_t kEncodingId = encoding_id::kRepublishRequest;
  RequestHeader request_header;
  uint32_t subscription_id = 0;
  // One message for each request: after a jump from 7 to 10, the client asks for 8 and then for 9.
  uint32_t retransmit_sequence_number = 0;
  static constexpr auto kMembers =
      std::tuple(&RepublishRequest::request_header, &RepublishRequest::subscription_id,
                 &RepublishRequest::retransmit_sequence_number);
  bool operator==(const RepublishRequest&) const = default;
};

struct RepublishResponse {
  static constexpr uint32_t kEncodingId = encoding_id::kRepublishResponse;
  ResponseHeader response_header;
  // The same structure as in PublishResponse, so one handler can serve both. The response does not
  // name the subscription; the caller has to know it from the request.
  NotificationMessage notification_message;
  static constexpr auto kMembers =
      std::tuple(&RepublishResponse::response_header, &RepublishResponse::notification_message);
  bool operator==(const RepublishResponse&) const = default;
};

struct TransferResult {
  StatusCode status_code;
  // What the server still holds for the transferred subscription, and so what the new session can
  // ask for with Republish. It has meaning only if status_code is good.
  std::vector<uint32_t> available_sequence_numbers;
  static constexpr auto kMembers =
      std::tuple(&TransferResult::status_code, &TransferResult::available_sequence_numbers);
  bool operator==(const TransferResult&) const = default;
};

struct TransferSubscriptionsRequest {
  static constexpr uint32_t kEncodingId = encoding_id::kTransferSubscriptionsRequest;
  RequestHeader request_header;
  std::vector<uint32_t> subscription_ids;
  // If true, the first publish after the transfer brings the current value of each monitored item;
  // if false, only values that changed since the last one sent.
  bool send_initial_values = false;
  static constexpr auto kMembers = std::tuple(&TransferSubscriptionsRequest::request_header,
                                              &TransferSubscriptionsRequest::subscription_ids,
                                              &TransferSubscriptionsRequest::send_initial_values);
  bool operator==(const TransferSubscriptionsRequest&) const = default;
};

struct TransferSubscriptionsResponse {
  static constexpr uint32_t kEncodingId = encoding_id::kTransferSubscriptionsResponse;
  ResponseHeader response_header;
  // One entry for each requested id, in the same order; a transfer can succeed for some
  // subscriptions and fail for others.
  std::vector<TransferResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto kMembers = std::tuple(&TransferSubscriptionsResponse::response_header,
                                              &TransferSubscriptionsResponse::results,
                                              &TransferSubscriptionsResponse::diagnostic_infos);
  bool operator==(const TransferSubscriptionsResponse&) const = default;
};

// ------------------------------------------------------------ message bodies

// A whole message body: the type's encoding id, then the structure.
template <typename T>
std::string EncodeMessage(const T& message) {
  BinaryWriter w;
  // The id must come first, because the receiver chooses the structure by it. For
  // CreateSessionRequest, 461 is above 255 and takes the four-byte form, so the structure starts
  // at offset 4.
  WriteTypeId(w, T::kEncodingId);
  Encode(w, message);
  return w.Release();
}

// BadUnknownResponse naming the type id that came and the one expected.
Error UnexpectedTypeError(uint32_t got, uint32_t want);

// The error for a body that is a ServiceFault: the fault's service result
// (BadUnknownResponse if the fault claims Good), with its status code text.
Error ServiceFaultError(const ServiceFault& fault);

// Decodes a message body of type T. A ServiceFault gives ServiceFaultError,
// any other type id BadUnknownResponse, malformed or over-limit input the
// reader's error. Bytes after the structure are ignored. The response header's
// service result is not judged here.
template <typename T>
Result<T> DecodeMessage(std::string_view body, DecodeLimits limits = {}) {
  BinaryReader r(body, limits);
  FL_ASSIGN_OR_RETURN(uint32_t id, ReadTypeId(r));
  // The second condition lets a caller ask for ServiceFault itself: DecodeMessage<ServiceFault>
  // then returns the structure and not an error made from it.
  if (id == encoding_id::kServiceFault && T::kEncodingId != encoding_id::kServiceFault) {
    ServiceFault fault;
    // If the fault itself is malformed, the caller gets the decoding error and not the fault's
    // code.
    FL_RETURN_IF_ERROR(Decode(r, &fault));
    return ServiceFaultError(fault);
  }
  // Must precede the decoding: the bytes carry no tags, so another type's body could be read as T
  // without any error.
  if (id != T::kEncodingId) return UnexpectedTypeError(id, T::kEncodingId);
  T message;
  FL_RETURN_IF_ERROR(Decode(r, &message));
  return message;
}

// An ExtensionObject holding `v` in its binary encoding.
template <typename T>
ExtensionObject MakeExtensionObject(const T& v) {
  BinaryWriter w;
  // No WriteTypeId here, unlike EncodeMessage: the id goes into the object's type_id field, and
  // the body holds the structure alone.
  Encode(w, v);
  return ExtensionObject{NodeId::Numeric(0, T::kEncodingId), ExtensionObject::Encoding::kBinary,
                         w.Release()};
}

// The T inside `object`; BadUnknownResponse when it holds another type or no
// binary body.
template <typename T>
Result<T> DecodeExtensionObject(const ExtensionObject& object, DecodeLimits limits = {}) {
  // The number alone does not identify the type: ns=2;i=811 is not a DataChangeNotification, and a
  // string id has no meaningful numeric field. The encoding is tested too, because only a binary
  // body can go to the reader.
  if (object.encoding != ExtensionObject::Encoding::kBinary ||
      object.type_id.namespace_index != 0 || object.type_id.type != NodeId::Type::kNumeric ||
      object.type_id.numeric != T::kEncodingId) {
    return UnexpectedTypeError(object.type_id.numeric, T::kEncodingId);
  }
  // The body gets a reader of its own with the limits passed here, independent of those used for
  // the enclosing message. Bytes left over after the structure are ignored, as in DecodeMessage.
  BinaryReader r(object.body, limits);
  T v;
  FL_RETURN_IF_ERROR(Decode(r, &v));
  return v;
}

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_ENCODING_SERVICES_H_
