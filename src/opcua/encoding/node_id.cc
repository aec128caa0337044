// NodeId and ExpandedNodeId: binary encodings (OPC 10000-6 §5.2.2.9,
// §5.2.2.10) and the text notation (OPC 10000-6 §5.3.1.10).
#include "common/strings.h"
#include "opcua/encoding/base64.h"
#include "opcua/encoding/status_code.h"
#include "opcua/encoding/types.h"

namespace fl::opcua {

namespace {

// Encoding byte values and the flags an ExpandedNodeId adds.
constexpr uint8_t kTwoByte = 0x00;
constexpr uint8_t kFourByte = 0x01;
constexpr uint8_t kNumeric = 0x02;
constexpr uint8_t kString = 0x03;
constexpr uint8_t kGuid = 0x04;
constexpr uint8_t kByteString = 0x05;
constexpr uint8_t kServerIndexFlag = 0x40;
constexpr uint8_t kNamespaceUriFlag = 0x80;

// The encoding byte's flags are written by the caller (ExpandedNodeId).
void EncodeWithFlags(BinaryWriter& w, const NodeId& v, uint8_t flags) {
  switch (v.type) {
    case NodeId::Type::kNumeric:
      if (v.namespace_index == 0 && v.numeric <= 0xFF) {
        w.WriteByte(kTwoByte | flags);
        w.WriteByte(static_cast<uint8_t>(v.numeric));
      } else if (v.namespace_index <= 0xFF && v.numeric <= 0xFFFF) {
        w.WriteByte(kFourByte | flags);
        w.WriteByte(static_cast<uint8_t>(v.namespace_index));
        w.WriteUInt16(static_cast<uint16_t>(v.numeric));
      } else {
        w.WriteByte(kNumeric | flags);
        w.WriteUInt16(v.namespace_index);
        w.WriteUInt32(v.numeric);
      }
      return;
    case NodeId::Type::kString:
      w.WriteByte(kString | flags);
      w.WriteUInt16(v.namespace_index);
      w.WriteString(v.text);
      return;
    case NodeId::Type::kGuid:
      w.WriteByte(kGuid | flags);
      w.WriteUInt16(v.namespace_index);
      w.WriteGuid(v.guid);
      return;
    case NodeId::Type::kOpaque:
      w.WriteByte(kByteString | flags);
      w.WriteUInt16(v.namespace_index);
      w.WriteByteString(v.text);
      return;
  }
}

// Decodes the node id part after its encoding byte (flags already removed).
Status DecodeBody(BinaryReader& r, uint8_t kind, NodeId* v) {
  *v = NodeId();
  switch (kind) {
    case kTwoByte: {
      FL_ASSIGN_OR_RETURN(uint8_t id, r.ReadByte());
      v->numeric = id;
      return OkStatus();
    }
    case kFourByte: {
      FL_ASSIGN_OR_RETURN(uint8_t ns, r.ReadByte());
      FL_ASSIGN_OR_RETURN(uint16_t id, r.ReadUInt16());
      v->namespace_index = ns;
      v->numeric = id;
      return OkStatus();
    }
    case kNumeric: {
      FL_ASSIGN_OR_RETURN(v->namespace_index, r.ReadUInt16());
      FL_ASSIGN_OR_RETURN(v->numeric, r.ReadUInt32());
      return OkStatus();
    }
    case kString: {
      FL_ASSIGN_OR_RETURN(v->namespace_index, r.ReadUInt16());
      v->type = NodeId::Type::kString;
      FL_ASSIGN_OR_RETURN(v->text, r.ReadString());
      return OkStatus();
    }
    case kGuid: {
      FL_ASSIGN_OR_RETURN(v->namespace_index, r.ReadUInt16());
      v->type = NodeId::Type::kGuid;
      FL_ASSIGN_OR_RETURN(v->guid, r.ReadGuid());
      return OkStatus();
    }
    case kByteString: {
      FL_ASSIGN_OR_RETURN(v->namespace_index, r.ReadUInt16());
      v->type = NodeId::Type::kOpaque;
      FL_ASSIGN_OR_RETURN(v->text, r.ReadByteString());
      return OkStatus();
    }
    default:
      return DecodingError(StrCat("unknown NodeId encoding ", static_cast<int>(kind), " at offset ",
                                  r.position() - 1));
  }
}

}  // namespace

NodeId NodeId::Numeric(uint16_t ns, uint32_t id) {
  NodeId n;
  n.namespace_index = ns;
  n.numeric = id;
  return n;
}

NodeId NodeId::String(uint16_t ns, std::string id) {
  NodeId n;
  n.namespace_index = ns;
  n.type = Type::kString;
  n.text = std::move(id);
  return n;
}

NodeId NodeId::FromGuid(uint16_t ns, const Guid& id) {
  NodeId n;
  n.namespace_index = ns;
  n.type = Type::kGuid;
  n.guid = id;
  return n;
}

NodeId NodeId::Opaque(uint16_t ns, std::string bytes) {
  NodeId n;
  n.namespace_index = ns;
  n.type = Type::kOpaque;
  n.text = std::move(bytes);
  return n;
}

Result<NodeId> NodeId::Parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Error(StrCat("invalid node id \"", text, "\": ", why));
  };
  std::string_view rest = text;
  uint16_t ns = 0;
  if (rest.starts_with("ns=")) {
    size_t semi = rest.find(';');
    if (semi == std::string_view::npos) return fail("missing ';' after the namespace");
    std::optional<uint16_t> index = ParseInteger<uint16_t>(rest.substr(3, semi - 3));
    if (!index) return fail("bad namespace index");
    ns = *index;
    rest.remove_prefix(semi + 1);
  }
  if (rest.size() < 2 || rest[1] != '=') return fail("expected i=, s=, g= or b=");
  std::string_view id = rest.substr(2);
  switch (rest[0]) {
    case 'i': {
      std::optional<uint32_t> n = ParseInteger<uint32_t>(id);
      if (!n) return fail("bad numeric identifier");
      return Numeric(ns, *n);
    }
    case 's':
      return String(ns, std::string(id));
    case 'g': {
      Result<Guid> g = Guid::Parse(id);
      if (!g.ok()) return fail("bad guid");
      return FromGuid(ns, *g);
    }
    case 'b': {
      Result<std::string> bytes = Base64Decode(id);
      if (!bytes.ok()) return fail("bad base64");
      return Opaque(ns, std::move(bytes).value());
    }
    default:
      return fail("expected i=, s=, g= or b=");
  }
}

std::string NodeId::ToString() const {
  std::string out = namespace_index == 0 ? "" : StrCat("ns=", namespace_index, ";");
  switch (type) {
    case Type::kNumeric:
      return StrCat(out, "i=", numeric);
    case Type::kString:
      return StrCat(out, "s=", text);
    case Type::kGuid:
      return StrCat(out, "g=", guid.ToString());
    case Type::kOpaque:
      return StrCat(out, "b=", Base64Encode(text));
  }
  return out;
}

void Encode(BinaryWriter& w, const NodeId& v) { EncodeWithFlags(w, v, 0); }

Status Decode(BinaryReader& r, NodeId* v) {
  FL_ASSIGN_OR_RETURN(uint8_t kind, r.ReadByte());
  if (kind & (kServerIndexFlag | kNamespaceUriFlag)) {
    return DecodingError(StrCat("NodeId encoding ", static_cast<int>(kind),
                                " carries ExpandedNodeId flags at offset ", r.position() - 1));
  }
  return DecodeBody(r, kind, v);
}

void Encode(BinaryWriter& w, const ExpandedNodeId& v) {
  uint8_t flags = (v.namespace_uri.empty() ? 0 : kNamespaceUriFlag) |
                  (v.server_index == 0 ? 0 : kServerIndexFlag);
  EncodeWithFlags(w, v.node_id, flags);
  if (!v.namespace_uri.empty()) w.WriteString(v.namespace_uri);
  if (v.server_index != 0) w.WriteUInt32(v.server_index);
}

Status Decode(BinaryReader& r, ExpandedNodeId* v) {
  *v = ExpandedNodeId();
  FL_ASSIGN_OR_RETURN(uint8_t kind, r.ReadByte());
  FL_RETURN_IF_ERROR(DecodeBody(r, kind & 0x3F, &v->node_id));
  if (kind & kNamespaceUriFlag) {
    FL_ASSIGN_OR_RETURN(v->namespace_uri, r.ReadString());
  }
  if (kind & kServerIndexFlag) {
    FL_ASSIGN_OR_RETURN(v->server_index, r.ReadUInt32());
  }
  return OkStatus();
}

}  // namespace fl::opcua
