#include "opcua/encoding/headers.h"

#include "common/strings.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {

void WriteTypeId(BinaryWriter& w, uint32_t id) { Encode(w, NodeId::Numeric(0, id)); }

Result<uint32_t> ReadTypeId(BinaryReader& r) {
  size_t at = r.position();
  NodeId id;
  FL_RETURN_IF_ERROR(Decode(r, &id));
  if (id.namespace_index != 0 || id.type != NodeId::Type::kNumeric) {
    return Error::WithCode(kBadDecodingError,
                           StrCat("unexpected type id ", id.ToString(), " at offset ", at));
  }
  return id.numeric;
}

void Encode(BinaryWriter& w, const RequestHeader& v) {
  Encode(w, v.authentication_token);
  w.WriteDateTime(v.timestamp);
  w.WriteUInt32(v.request_handle);
  w.WriteUInt32(v.return_diagnostics);
  w.WriteString(v.audit_entry_id);
  w.WriteUInt32(v.timeout_hint);
  Encode(w, v.additional_header);
}

Status Decode(BinaryReader& r, RequestHeader* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->authentication_token));
  FL_RETURN_IF_ERROR(Decode(r, &v->timestamp));
  FL_RETURN_IF_ERROR(Decode(r, &v->request_handle));
  FL_RETURN_IF_ERROR(Decode(r, &v->return_diagnostics));
  FL_RETURN_IF_ERROR(Decode(r, &v->audit_entry_id));
  FL_RETURN_IF_ERROR(Decode(r, &v->timeout_hint));
  return Decode(r, &v->additional_header);
}

void Encode(BinaryWriter& w, const ResponseHeader& v) {
  w.WriteDateTime(v.timestamp);
  w.WriteUInt32(v.request_handle);
  w.WriteUInt32(v.service_result);
  Encode(w, v.service_diagnostics);
  EncodeArray(w, v.string_table);
  Encode(w, v.additional_header);
}

Status Decode(BinaryReader& r, ResponseHeader* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->timestamp));
  FL_RETURN_IF_ERROR(Decode(r, &v->request_handle));
  FL_RETURN_IF_ERROR(Decode(r, &v->service_result));
  FL_RETURN_IF_ERROR(Decode(r, &v->service_diagnostics));
  FL_RETURN_IF_ERROR(DecodeArray(r, &v->string_table));
  return Decode(r, &v->additional_header);
}

void Encode(BinaryWriter& w, const ServiceFault& v) { Encode(w, v.response_header); }
Status Decode(BinaryReader& r, ServiceFault* v) { return Decode(r, &v->response_header); }

void Encode(BinaryWriter& w, const OpenSecureChannelRequest& v) {
  Encode(w, v.request_header);
  w.WriteUInt32(v.client_protocol_version);
  w.WriteUInt32(static_cast<uint32_t>(v.request_type));
  w.WriteUInt32(static_cast<uint32_t>(v.security_mode));
  w.WriteByteString(v.client_nonce);
  w.WriteUInt32(v.requested_lifetime);
}

Status Decode(BinaryReader& r, OpenSecureChannelRequest* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->request_header));
  FL_RETURN_IF_ERROR(Decode(r, &v->client_protocol_version));
  FL_ASSIGN_OR_RETURN(uint32_t type, r.ReadUInt32());
  FL_ASSIGN_OR_RETURN(uint32_t mode, r.ReadUInt32());
  if (type > 1 || mode > 3) {
    return Error::WithCode(kBadDecodingError, "invalid OpenSecureChannelRequest enumeration");
  }
  v->request_type = static_cast<SecurityTokenRequestType>(type);
  v->security_mode = static_cast<MessageSecurityMode>(mode);
  FL_RETURN_IF_ERROR(Decode(r, &v->client_nonce));
  return Decode(r, &v->requested_lifetime);
}

void Encode(BinaryWriter& w, const ChannelSecurityToken& v) {
  w.WriteUInt32(v.channel_id);
  w.WriteUInt32(v.token_id);
  w.WriteDateTime(v.created_at);
  w.WriteUInt32(v.revised_lifetime);
}

Status Decode(BinaryReader& r, ChannelSecurityToken* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->channel_id));
  FL_RETURN_IF_ERROR(Decode(r, &v->token_id));
  FL_RETURN_IF_ERROR(Decode(r, &v->created_at));
  return Decode(r, &v->revised_lifetime);
}

void Encode(BinaryWriter& w, const OpenSecureChannelResponse& v) {
  Encode(w, v.response_header);
  w.WriteUInt32(v.server_protocol_version);
  Encode(w, v.security_token);
  w.WriteByteString(v.server_nonce);
}

Status Decode(BinaryReader& r, OpenSecureChannelResponse* v) {
  FL_RETURN_IF_ERROR(Decode(r, &v->response_header));
  FL_RETURN_IF_ERROR(Decode(r, &v->server_protocol_version));
  FL_RETURN_IF_ERROR(Decode(r, &v->security_token));
  return Decode(r, &v->server_nonce);
}

void Encode(BinaryWriter& w, const CloseSecureChannelRequest& v) { Encode(w, v.request_header); }
Status Decode(BinaryReader& r, CloseSecureChannelRequest* v) {
  return Decode(r, &v->request_header);
}

}  // namespace fl::opcua
