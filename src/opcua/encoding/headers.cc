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
    return ErrorWithCode(kBadDecodingError,
                         StrCat("unexpected type id ", id.ToString(), " at offset ", at));
  }
  return id.numeric;
}

Status Decode(BinaryReader& r, OpenSecureChannelRequest* v) {
  FL_RETURN_IF_ERROR(DecodeMembers(r, v));
  if (static_cast<uint32_t>(v->request_type) > 1 || static_cast<uint32_t>(v->security_mode) > 3) {
    return DecodingError("invalid OpenSecureChannelRequest enumeration");
  }
  return OkStatus();
}

}  // namespace fl::opcua
