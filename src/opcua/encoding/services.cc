#include "opcua/encoding/services.h"

#include "common/strings.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {
namespace {

template <typename E>
void EncodeEnum(BinaryWriter& w, E v) {
  w.WriteUInt32(static_cast<uint32_t>(v));
}

// Enumerations are kept as they come: an unknown value is not one the client
// acts on, so it is no reason to drop the whole message.
template <typename E>
Status DecodeEnum(BinaryReader& r, E* v) {
  FL_ASSIGN_OR_RETURN(uint32_t raw, r.ReadUInt32());
  *v = static_cast<E>(raw);
  return OkStatus();
}

}  // namespace

Error UnexpectedTypeError(uint32_t got, uint32_t want) {
  return Error::WithCode(kBadUnknownResponse,
                         StrCat("unexpected message type i=", got, " (expected i=", want, ")"));
}

Error ServiceFaultError(const ServiceFault& fault) {
  uint32_t code = fault.response_header.service_result;
  return StatusError(IsBad(code) ? code : kBadUnknownResponse);
}

// --- discovery (OPC 10000-4 §5.4.4, §7.1, §7.10, §7.41) ---

void Encode(BinaryWriter& w, const ApplicationDescription& v) {
  w.WriteString(v.application_uri);
  w.WriteString(v.product_uri);
  Encode(w, v.application_name);
  EncodeEnum(w, v.application_type);
  w.WriteString(v.gateway_server_uri);
  w.WriteString(v.discovery_profile_uri);
  EncodeArray(w, v.discovery_urls);
}

Status Decode(BinaryReader& r, ApplicationDescription* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->application_uri));
  FL_RETURN_IF_ERROR(Decode(r, &v->product_uri));
  FL_RETURN_IF_ERROR(Decode(r, &v->application_name));
  FL_RETURN_IF_ERROR(DecodeEnum(r, &v->application_type));
  FL_RETURN_IF_ERROR(Decode(r, &v->gateway_server_uri));
  FL_RETURN_IF_ERROR(Decode(r, &v->discovery_profile_uri));
  return DecodeArray(r, &v->discovery_urls);
}

void Encode(BinaryWriter& w, const UserTokenPolicy& v) {
  w.WriteString(v.policy_id);
  EncodeEnum(w, v.token_type);
  w.WriteString(v.issued_token_type);
  w.WriteString(v.issuer_endpoint_url);
  w.WriteString(v.security_policy_uri);
}

Status Decode(BinaryReader& r, UserTokenPolicy* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->policy_id));
  FL_RETURN_IF_ERROR(DecodeEnum(r, &v->token_type));
  FL_RETURN_IF_ERROR(Decode(r, &v->issued_token_type));
  FL_RETURN_IF_ERROR(Decode(r, &v->issuer_endpoint_url));
  return Decode(r, &v->security_policy_uri);
}

void Encode(BinaryWriter& w, const EndpointDescription& v) {
  w.WriteString(v.endpoint_url);
  Encode(w, v.server);
  w.WriteByteString(v.server_certificate);
  EncodeEnum(w, v.security_mode);
  w.WriteString(v.security_policy_uri);
  EncodeArray(w, v.user_identity_tokens);
  w.WriteString(v.transport_profile_uri);
  w.WriteByte(v.security_level);
}

Status Decode(BinaryReader& r, EndpointDescription* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->endpoint_url));
  FL_RETURN_IF_ERROR(Decode(r, &v->server));
  FL_RETURN_IF_ERROR(Decode(r, &v->server_certificate));
  FL_RETURN_IF_ERROR(DecodeEnum(r, &v->security_mode));
  FL_RETURN_IF_ERROR(Decode(r, &v->security_policy_uri));
  FL_RETURN_IF_ERROR(DecodeArray(r, &v->user_identity_tokens));
  FL_RETURN_IF_ERROR(Decode(r, &v->transport_profile_uri));
  return Decode(r, &v->security_level);
}

void Encode(BinaryWriter& w, const GetEndpointsRequest& v) {
  Encode(w, v.request_header);
  w.WriteString(v.endpoint_url);
  EncodeArray(w, v.locale_ids);
  EncodeArray(w, v.profile_uris);
}

Status Decode(BinaryReader& r, GetEndpointsRequest* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->request_header));
  FL_RETURN_IF_ERROR(Decode(r, &v->endpoint_url));
  FL_RETURN_IF_ERROR(DecodeArray(r, &v->locale_ids));
  return DecodeArray(r, &v->profile_uris);
}

void Encode(BinaryWriter& w, const GetEndpointsResponse& v) {
  Encode(w, v.response_header);
  EncodeArray(w, v.endpoints);
}

Status Decode(BinaryReader& r, GetEndpointsResponse* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->response_header));
  return DecodeArray(r, &v->endpoints);
}

// --- session (OPC 10000-4 §5.6, §7.32, §7.33, §7.36) ---

void Encode(BinaryWriter& w, const SignatureData& v) {
  w.WriteString(v.algorithm);
  w.WriteByteString(v.signature);
}

Status Decode(BinaryReader& r, SignatureData* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->algorithm));
  return Decode(r, &v->signature);
}

void Encode(BinaryWriter& w, const SignedSoftwareCertificate& v) {
  w.WriteByteString(v.certificate_data);
  w.WriteByteString(v.signature);
}

Status Decode(BinaryReader& r, SignedSoftwareCertificate* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->certificate_data));
  return Decode(r, &v->signature);
}

void Encode(BinaryWriter& w, const CreateSessionRequest& v) {
  Encode(w, v.request_header);
  Encode(w, v.client_description);
  w.WriteString(v.server_uri);
  w.WriteString(v.endpoint_url);
  w.WriteString(v.session_name);
  w.WriteByteString(v.client_nonce);
  w.WriteByteString(v.client_certificate);
  w.WriteDouble(v.requested_session_timeout);
  w.WriteUInt32(v.max_response_message_size);
}

Status Decode(BinaryReader& r, CreateSessionRequest* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->request_header));
  FL_RETURN_IF_ERROR(Decode(r, &v->client_description));
  FL_RETURN_IF_ERROR(Decode(r, &v->server_uri));
  FL_RETURN_IF_ERROR(Decode(r, &v->endpoint_url));
  FL_RETURN_IF_ERROR(Decode(r, &v->session_name));
  FL_RETURN_IF_ERROR(Decode(r, &v->client_nonce));
  FL_RETURN_IF_ERROR(Decode(r, &v->client_certificate));
  FL_RETURN_IF_ERROR(Decode(r, &v->requested_session_timeout));
  return Decode(r, &v->max_response_message_size);
}

void Encode(BinaryWriter& w, const CreateSessionResponse& v) {
  Encode(w, v.response_header);
  Encode(w, v.session_id);
  Encode(w, v.authentication_token);
  w.WriteDouble(v.revised_session_timeout);
  w.WriteByteString(v.server_nonce);
  w.WriteByteString(v.server_certificate);
  EncodeArray(w, v.server_endpoints);
  EncodeArray(w, v.server_software_certificates);
  Encode(w, v.server_signature);
  w.WriteUInt32(v.max_request_message_size);
}

Status Decode(BinaryReader& r, CreateSessionResponse* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->response_header));
  FL_RETURN_IF_ERROR(Decode(r, &v->session_id));
  FL_RETURN_IF_ERROR(Decode(r, &v->authentication_token));
  FL_RETURN_IF_ERROR(Decode(r, &v->revised_session_timeout));
  FL_RETURN_IF_ERROR(Decode(r, &v->server_nonce));
  FL_RETURN_IF_ERROR(Decode(r, &v->server_certificate));
  FL_RETURN_IF_ERROR(DecodeArray(r, &v->server_endpoints));
  FL_RETURN_IF_ERROR(DecodeArray(r, &v->server_software_certificates));
  FL_RETURN_IF_ERROR(Decode(r, &v->server_signature));
  return Decode(r, &v->max_request_message_size);
}

void Encode(BinaryWriter& w, const AnonymousIdentityToken& v) { w.WriteString(v.policy_id); }

Status Decode(BinaryReader& r, AnonymousIdentityToken* v) { return Decode(r, &v->policy_id); }

void Encode(BinaryWriter& w, const UserNameIdentityToken& v) {
  w.WriteString(v.policy_id);
  w.WriteString(v.user_name);
  w.WriteByteString(v.password);
  w.WriteString(v.encryption_algorithm);
}

Status Decode(BinaryReader& r, UserNameIdentityToken* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->policy_id));
  FL_RETURN_IF_ERROR(Decode(r, &v->user_name));
  FL_RETURN_IF_ERROR(Decode(r, &v->password));
  return Decode(r, &v->encryption_algorithm);
}

void Encode(BinaryWriter& w, const ActivateSessionRequest& v) {
  Encode(w, v.request_header);
  Encode(w, v.client_signature);
  EncodeArray(w, v.client_software_certificates);
  EncodeArray(w, v.locale_ids);
  Encode(w, v.user_identity_token);
  Encode(w, v.user_token_signature);
}

Status Decode(BinaryReader& r, ActivateSessionRequest* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->request_header));
  FL_RETURN_IF_ERROR(Decode(r, &v->client_signature));
  FL_RETURN_IF_ERROR(DecodeArray(r, &v->client_software_certificates));
  FL_RETURN_IF_ERROR(DecodeArray(r, &v->locale_ids));
  FL_RETURN_IF_ERROR(Decode(r, &v->user_identity_token));
  return Decode(r, &v->user_token_signature);
}

void Encode(BinaryWriter& w, const ActivateSessionResponse& v) {
  Encode(w, v.response_header);
  w.WriteByteString(v.server_nonce);
  EncodeArray(w, v.results);
  EncodeArray(w, v.diagnostic_infos);
}

Status Decode(BinaryReader& r, ActivateSessionResponse* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->response_header));
  FL_RETURN_IF_ERROR(Decode(r, &v->server_nonce));
  FL_RETURN_IF_ERROR(DecodeArray(r, &v->results));
  return DecodeArray(r, &v->diagnostic_infos);
}

void Encode(BinaryWriter& w, const CloseSessionRequest& v) {
  Encode(w, v.request_header);
  w.WriteBoolean(v.delete_subscriptions);
}

Status Decode(BinaryReader& r, CloseSessionRequest* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->request_header));
  return Decode(r, &v->delete_subscriptions);
}

void Encode(BinaryWriter& w, const CloseSessionResponse& v) { Encode(w, v.response_header); }

Status Decode(BinaryReader& r, CloseSessionResponse* v) { return Decode(r, &v->response_header); }

// --- attributes (OPC 10000-4 §5.10.2, §5.10.4, §7.29) ---

void Encode(BinaryWriter& w, const ReadValueId& v) {
  Encode(w, v.node_id);
  w.WriteUInt32(v.attribute_id);
  w.WriteString(v.index_range);
  Encode(w, v.data_encoding);
}

Status Decode(BinaryReader& r, ReadValueId* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->node_id));
  FL_RETURN_IF_ERROR(Decode(r, &v->attribute_id));
  FL_RETURN_IF_ERROR(Decode(r, &v->index_range));
  return Decode(r, &v->data_encoding);
}

void Encode(BinaryWriter& w, const ReadRequest& v) {
  Encode(w, v.request_header);
  w.WriteDouble(v.max_age);
  EncodeEnum(w, v.timestamps_to_return);
  EncodeArray(w, v.nodes_to_read);
}

Status Decode(BinaryReader& r, ReadRequest* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->request_header));
  FL_RETURN_IF_ERROR(Decode(r, &v->max_age));
  FL_RETURN_IF_ERROR(DecodeEnum(r, &v->timestamps_to_return));
  return DecodeArray(r, &v->nodes_to_read);
}

void Encode(BinaryWriter& w, const ReadResponse& v) {
  Encode(w, v.response_header);
  EncodeArray(w, v.results);
  EncodeArray(w, v.diagnostic_infos);
}

Status Decode(BinaryReader& r, ReadResponse* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->response_header));
  FL_RETURN_IF_ERROR(DecodeArray(r, &v->results));
  return DecodeArray(r, &v->diagnostic_infos);
}

void Encode(BinaryWriter& w, const WriteValue& v) {
  Encode(w, v.node_id);
  w.WriteUInt32(v.attribute_id);
  w.WriteString(v.index_range);
  Encode(w, v.value);
}

Status Decode(BinaryReader& r, WriteValue* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->node_id));
  FL_RETURN_IF_ERROR(Decode(r, &v->attribute_id));
  FL_RETURN_IF_ERROR(Decode(r, &v->index_range));
  return Decode(r, &v->value);
}

void Encode(BinaryWriter& w, const WriteRequest& v) {
  Encode(w, v.request_header);
  EncodeArray(w, v.nodes_to_write);
}

Status Decode(BinaryReader& r, WriteRequest* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->request_header));
  return DecodeArray(r, &v->nodes_to_write);
}

void Encode(BinaryWriter& w, const WriteResponse& v) {
  Encode(w, v.response_header);
  EncodeArray(w, v.results);
  EncodeArray(w, v.diagnostic_infos);
}

Status Decode(BinaryReader& r, WriteResponse* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->response_header));
  FL_RETURN_IF_ERROR(DecodeArray(r, &v->results));
  return DecodeArray(r, &v->diagnostic_infos);
}

// --- subscription (OPC 10000-4 §5.12, §5.13, §7.21, §7.22) ---

void Encode(BinaryWriter& w, const CreateSubscriptionRequest& v) {
  Encode(w, v.request_header);
  w.WriteDouble(v.requested_publishing_interval);
  w.WriteUInt32(v.requested_lifetime_count);
  w.WriteUInt32(v.requested_max_keep_alive_count);
  w.WriteUInt32(v.max_notifications_per_publish);
  w.WriteBoolean(v.publishing_enabled);
  w.WriteByte(v.priority);
}

Status Decode(BinaryReader& r, CreateSubscriptionRequest* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->request_header));
  FL_RETURN_IF_ERROR(Decode(r, &v->requested_publishing_interval));
  FL_RETURN_IF_ERROR(Decode(r, &v->requested_lifetime_count));
  FL_RETURN_IF_ERROR(Decode(r, &v->requested_max_keep_alive_count));
  FL_RETURN_IF_ERROR(Decode(r, &v->max_notifications_per_publish));
  FL_RETURN_IF_ERROR(Decode(r, &v->publishing_enabled));
  return Decode(r, &v->priority);
}

void Encode(BinaryWriter& w, const CreateSubscriptionResponse& v) {
  Encode(w, v.response_header);
  w.WriteUInt32(v.subscription_id);
  w.WriteDouble(v.revised_publishing_interval);
  w.WriteUInt32(v.revised_lifetime_count);
  w.WriteUInt32(v.revised_max_keep_alive_count);
}

Status Decode(BinaryReader& r, CreateSubscriptionResponse* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->response_header));
  FL_RETURN_IF_ERROR(Decode(r, &v->subscription_id));
  FL_RETURN_IF_ERROR(Decode(r, &v->revised_publishing_interval));
  FL_RETURN_IF_ERROR(Decode(r, &v->revised_lifetime_count));
  return Decode(r, &v->revised_max_keep_alive_count);
}

void Encode(BinaryWriter& w, const MonitoringParameters& v) {
  w.WriteUInt32(v.client_handle);
  w.WriteDouble(v.sampling_interval);
  Encode(w, v.filter);
  w.WriteUInt32(v.queue_size);
  w.WriteBoolean(v.discard_oldest);
}

Status Decode(BinaryReader& r, MonitoringParameters* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->client_handle));
  FL_RETURN_IF_ERROR(Decode(r, &v->sampling_interval));
  FL_RETURN_IF_ERROR(Decode(r, &v->filter));
  FL_RETURN_IF_ERROR(Decode(r, &v->queue_size));
  return Decode(r, &v->discard_oldest);
}

void Encode(BinaryWriter& w, const MonitoredItemCreateRequest& v) {
  Encode(w, v.item_to_monitor);
  EncodeEnum(w, v.monitoring_mode);
  Encode(w, v.requested_parameters);
}

Status Decode(BinaryReader& r, MonitoredItemCreateRequest* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->item_to_monitor));
  FL_RETURN_IF_ERROR(DecodeEnum(r, &v->monitoring_mode));
  return Decode(r, &v->requested_parameters);
}

void Encode(BinaryWriter& w, const MonitoredItemCreateResult& v) {
  Encode(w, v.status_code);
  w.WriteUInt32(v.monitored_item_id);
  w.WriteDouble(v.revised_sampling_interval);
  w.WriteUInt32(v.revised_queue_size);
  Encode(w, v.filter_result);
}

Status Decode(BinaryReader& r, MonitoredItemCreateResult* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->status_code));
  FL_RETURN_IF_ERROR(Decode(r, &v->monitored_item_id));
  FL_RETURN_IF_ERROR(Decode(r, &v->revised_sampling_interval));
  FL_RETURN_IF_ERROR(Decode(r, &v->revised_queue_size));
  return Decode(r, &v->filter_result);
}

void Encode(BinaryWriter& w, const CreateMonitoredItemsRequest& v) {
  Encode(w, v.request_header);
  w.WriteUInt32(v.subscription_id);
  EncodeEnum(w, v.timestamps_to_return);
  EncodeArray(w, v.items_to_create);
}

Status Decode(BinaryReader& r, CreateMonitoredItemsRequest* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->request_header));
  FL_RETURN_IF_ERROR(Decode(r, &v->subscription_id));
  FL_RETURN_IF_ERROR(DecodeEnum(r, &v->timestamps_to_return));
  return DecodeArray(r, &v->items_to_create);
}

void Encode(BinaryWriter& w, const CreateMonitoredItemsResponse& v) {
  Encode(w, v.response_header);
  EncodeArray(w, v.results);
  EncodeArray(w, v.diagnostic_infos);
}

Status Decode(BinaryReader& r, CreateMonitoredItemsResponse* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->response_header));
  FL_RETURN_IF_ERROR(DecodeArray(r, &v->results));
  return DecodeArray(r, &v->diagnostic_infos);
}

void Encode(BinaryWriter& w, const DeleteSubscriptionsRequest& v) {
  Encode(w, v.request_header);
  EncodeArray(w, v.subscription_ids);
}

Status Decode(BinaryReader& r, DeleteSubscriptionsRequest* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->request_header));
  return DecodeArray(r, &v->subscription_ids);
}

void Encode(BinaryWriter& w, const DeleteSubscriptionsResponse& v) {
  Encode(w, v.response_header);
  EncodeArray(w, v.results);
  EncodeArray(w, v.diagnostic_infos);
}

Status Decode(BinaryReader& r, DeleteSubscriptionsResponse* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->response_header));
  FL_RETURN_IF_ERROR(DecodeArray(r, &v->results));
  return DecodeArray(r, &v->diagnostic_infos);
}

void Encode(BinaryWriter& w, const SubscriptionAcknowledgement& v) {
  w.WriteUInt32(v.subscription_id);
  w.WriteUInt32(v.sequence_number);
}

Status Decode(BinaryReader& r, SubscriptionAcknowledgement* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->subscription_id));
  return Decode(r, &v->sequence_number);
}

void Encode(BinaryWriter& w, const PublishRequest& v) {
  Encode(w, v.request_header);
  EncodeArray(w, v.subscription_acknowledgements);
}

Status Decode(BinaryReader& r, PublishRequest* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->request_header));
  return DecodeArray(r, &v->subscription_acknowledgements);
}

void Encode(BinaryWriter& w, const NotificationMessage& v) {
  w.WriteUInt32(v.sequence_number);
  w.WriteDateTime(v.publish_time);
  EncodeArray(w, v.notification_data);
}

Status Decode(BinaryReader& r, NotificationMessage* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->sequence_number));
  FL_RETURN_IF_ERROR(Decode(r, &v->publish_time));
  return DecodeArray(r, &v->notification_data);
}

void Encode(BinaryWriter& w, const PublishResponse& v) {
  Encode(w, v.response_header);
  w.WriteUInt32(v.subscription_id);
  EncodeArray(w, v.available_sequence_numbers);
  w.WriteBoolean(v.more_notifications);
  Encode(w, v.notification_message);
  EncodeArray(w, v.results);
  EncodeArray(w, v.diagnostic_infos);
}

Status Decode(BinaryReader& r, PublishResponse* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->response_header));
  FL_RETURN_IF_ERROR(Decode(r, &v->subscription_id));
  FL_RETURN_IF_ERROR(DecodeArray(r, &v->available_sequence_numbers));
  FL_RETURN_IF_ERROR(Decode(r, &v->more_notifications));
  FL_RETURN_IF_ERROR(Decode(r, &v->notification_message));
  FL_RETURN_IF_ERROR(DecodeArray(r, &v->results));
  return DecodeArray(r, &v->diagnostic_infos);
}

void Encode(BinaryWriter& w, const MonitoredItemNotification& v) {
  w.WriteUInt32(v.client_handle);
  Encode(w, v.value);
}

Status Decode(BinaryReader& r, MonitoredItemNotification* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->client_handle));
  return Decode(r, &v->value);
}

void Encode(BinaryWriter& w, const DataChangeNotification& v) {
  EncodeArray(w, v.monitored_items);
  EncodeArray(w, v.diagnostic_infos);
}

Status Decode(BinaryReader& r, DataChangeNotification* v) {
  FL_RETURN_IF_ERROR(DecodeArray(r, &v->monitored_items));
  return DecodeArray(r, &v->diagnostic_infos);
}

void Encode(BinaryWriter& w, const StatusChangeNotification& v) {
  Encode(w, v.status);
  Encode(w, v.diagnostic_info);
}

Status Decode(BinaryReader& r, StatusChangeNotification* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->status));
  return Decode(r, &v->diagnostic_info);
}

void Encode(BinaryWriter& w, const RepublishRequest& v) {
  Encode(w, v.request_header);
  w.WriteUInt32(v.subscription_id);
  w.WriteUInt32(v.retransmit_sequence_number);
}

Status Decode(BinaryReader& r, RepublishRequest* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->request_header));
  FL_RETURN_IF_ERROR(Decode(r, &v->subscription_id));
  return Decode(r, &v->retransmit_sequence_number);
}

void Encode(BinaryWriter& w, const RepublishResponse& v) {
  Encode(w, v.response_header);
  Encode(w, v.notification_message);
}

Status Decode(BinaryReader& r, RepublishResponse* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->response_header));
  return Decode(r, &v->notification_message);
}

void Encode(BinaryWriter& w, const TransferResult& v) {
  Encode(w, v.status_code);
  EncodeArray(w, v.available_sequence_numbers);
}

Status Decode(BinaryReader& r, TransferResult* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->status_code));
  return DecodeArray(r, &v->available_sequence_numbers);
}

void Encode(BinaryWriter& w, const TransferSubscriptionsRequest& v) {
  Encode(w, v.request_header);
  EncodeArray(w, v.subscription_ids);
  w.WriteBoolean(v.send_initial_values);
}

Status Decode(BinaryReader& r, TransferSubscriptionsRequest* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->request_header));
  FL_RETURN_IF_ERROR(DecodeArray(r, &v->subscription_ids));
  return Decode(r, &v->send_initial_values);
}

void Encode(BinaryWriter& w, const TransferSubscriptionsResponse& v) {
  Encode(w, v.response_header);
  EncodeArray(w, v.results);
  EncodeArray(w, v.diagnostic_infos);
}

Status Decode(BinaryReader& r, TransferSubscriptionsResponse* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->response_header));
  FL_RETURN_IF_ERROR(DecodeArray(r, &v->results));
  return DecodeArray(r, &v->diagnostic_infos);
}

}  // namespace fl::opcua
