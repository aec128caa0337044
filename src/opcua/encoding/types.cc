// Binary coders of the structured built-in types other than NodeId and
// Variant whose form depends on their contents (OPC 10000-6 §5.2.2).
#include "opcua/encoding/types.h"

#include "common/strings.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {

// --- LocalizedText (OPC 10000-6 §5.2.2.14) ---

namespace {
constexpr uint8_t kLocaleBit = 0x01;
constexpr uint8_t kTextBit = 0x02;
}  // namespace

void Encode(BinaryWriter& w, const LocalizedText& v) {
  // The mask goes first because it alone tells the reader which strings follow. Locale "en" with
  // no text gives 0x01 and one string; two empty parts give the single byte 0x00.
  w.WriteByte((v.locale.empty() ? 0 : kLocaleBit) | (v.text.empty() ? 0 : kTextBit));
  if (!v.locale.empty()) w.WriteString(v.locale);
  if (!v.text.empty()) w.WriteString(v.text);
}

Status Decode(BinaryReader& r, LocalizedText* v) {
  *v = LocalizedText();
  // The reset above makes a part whose bit is clear come out empty instead of keeping what *v held
  // before. Mask bits other than the two tested here are ignored.
  FL_ASSIGN_OR_RETURN(uint8_t mask, r.ReadByte());
  if (mask & kLocaleBit) {
    FL_ASSIGN_OR_RETURN(v->locale, r.ReadString());
  }
  if (mask & kTextBit) {
    FL_ASSIGN_OR_RETURN(v->text, r.ReadString());
  }
  return OkStatus();
}

// --- ExtensionObject (OPC 10000-6 §5.2.2.15) ---

void Encode(BinaryWriter& w, const ExtensionObject& v) {
  Encode(w, v.type_id);
  w.WriteByte(static_cast<uint8_t>(v.encoding));
  // Without a body not even a length follows the encoding byte, so anything left in `body` is not
  // written.
  if (v.encoding == ExtensionObject::Encoding::kNone) return;
  // A present body is never written as null, even when it is empty.
  w.WriteInt32(static_cast<int32_t>(v.body.size()));
  w.WriteRaw(v.body);
}

Status Decode(BinaryReader& r, ExtensionObject* v) {
  *v = ExtensionObject();
  FL_RETURN_IF_ERROR(Decode(r, &v->type_id));
  FL_ASSIGN_OR_RETURN(uint8_t encoding, r.ReadByte());
  // Checked before the cast, so `encoding` only ever holds one of its three enumerators. The
  // reader has already moved past the byte, hence position() - 1: a bad byte at offset 10 is
  // reported when the position is 11.
  if (encoding > 2) {
    return ErrorWithCode(kBadDecodingError,
                         StrCat("unknown ExtensionObject encoding ", static_cast<int>(encoding),
                                " at offset ", r.position() - 1));
  }
  v->encoding = static_cast<ExtensionObject::Encoding>(encoding);
  if (v->encoding == ExtensionObject::Encoding::kNone) return OkStatus();
  // Binary and XML bodies are both taken as uninterpreted bytes; the caller needs `type_id` and
  // `encoding` to decode them.
  FL_ASSIGN_OR_RETURN(v->body, r.ReadByteString());
  return OkStatus();
}

// --- DataValue (OPC 10000-6 §5.2.2.17) ---

namespace {
constexpr uint8_t kValueBit = 0x01;
constexpr uint8_t kStatusBit = 0x02;
constexpr uint8_t kSourceTimestampBit = 0x04;
constexpr uint8_t kServerTimestampBit = 0x08;
constexpr uint8_t kSourcePicosecondsBit = 0x10;
constexpr uint8_t kServerPicosecondsBit = 0x20;
}  // namespace

void Encode(BinaryWriter& w, const DataValue& v) {
  // The mask is complete before anything is written, since it precedes the fields. A value with
  // both timestamps, status 0 and no picoseconds gives 0x01 | 0x04 | 0x08 = 0x0D.
  uint8_t mask = 0;
  if (!v.value.empty()) mask |= kValueBit;
  if (v.status != 0) mask |= kStatusBit;
  if (v.source_timestamp.ticks != 0) mask |= kSourceTimestampBit;
  if (v.server_timestamp.ticks != 0) mask |= kServerTimestampBit;
  if (v.source_picoseconds != 0) mask |= kSourcePicosecondsBit;
  if (v.server_picoseconds != 0) mask |= kServerPicosecondsBit;
  w.WriteByte(mask);
  if (mask & kValueBit) Encode(w, v.value);
  if (mask & kStatusBit) w.WriteUInt32(v.status);
  if (mask & kSourceTimestampBit) w.WriteDateTime(v.source_timestamp);
  // Each picoseconds field directly follows its own timestamp, so the wire order is not the bit
  // order: 0x10 is written before 0x08. Decode must read in this same order.
  if (mask & kSourcePicosecondsBit) w.WriteUInt16(v.source_picoseconds);
  if (mask & kServerTimestampBit) w.WriteDateTime(v.server_timestamp);
  if (mask & kServerPicosecondsBit) w.WriteUInt16(v.server_picoseconds);
}

Status Decode(BinaryReader& r, DataValue* v) {
  // A DataValue holds a Variant that can hold a DataValue again, so the input decides how deep
  // this recursion goes. The guard is a named local so that it covers the nested Decode calls
  // below, and its status is checked before a byte is read.
  NestingGuard guard(r);
  FL_RETURN_IF_ERROR(guard.status());
  *v = DataValue();
  FL_ASSIGN_OR_RETURN(uint8_t mask, r.ReadByte());
  // A field whose bit is clear keeps its default from the reset, so a missing status reads as 0.
  // On an error the fields decoded so far stay in *v, so callers should use it only after an OK
  // status.
  if (mask & kValueBit) FL_RETURN_IF_ERROR(Decode(r, &v->value));
  if (mask & kStatusBit) FL_RETURN_IF_ERROR(Decode(r, &v->status));
  if (mask & kSourceTimestampBit) FL_RETURN_IF_ERROR(Decode(r, &v->source_timestamp));
  if (mask & kSourcePicosecondsBit) FL_RETURN_IF_ERROR(Decode(r, &v->source_picoseconds));
  if (mask & kServerTimestampBit) FL_RETURN_IF_ERROR(Decode(r, &v->server_timestamp));
  if (mask & kServerPicosecondsBit) FL_RETURN_IF_ERROR(Decode(r, &v->server_picoseconds));
  return OkStatus();
}

// --- DiagnosticInfo (OPC 10000-6 §5.2.2.12) ---
// The mask bits and the order of the fields on the wire differ: Locale (bit
// 0x08) comes before LocalizedText (bit 0x04).

namespace {
constexpr uint8_t kDiagSymbolicIdBit = 0x01;
constexpr uint8_t kDiagNamespaceUriBit = 0x02;
constexpr uint8_t kDiagLocalizedTextBit = 0x04;
constexpr uint8_t kDiagLocaleBit = 0x08;
constexpr uint8_t kDiagAdditionalInfoBit = 0x10;
constexpr uint8_t kDiagInnerStatusCodeBit = 0x20;
constexpr uint8_t kDiagInnerDiagnosticInfoBit = 0x40;

// Decodes into a local first, so *out stays unset when decoding fails. A decoded zero still sets
// *out, which keeps "present and 0" apart from "absent". T, taken from the optional, selects the
// Decode overload.
template <typename T>
Status DecodeOptional(BinaryReader& r, std::optional<T>* out) {
  T v{};
  FL_RETURN_IF_ERROR(Decode(r, &v));
  *out = std::move(v);
  return OkStatus();
}
}  // namespace

void Encode(BinaryWriter& w, const DiagnosticInfo& v) {
  // Presence decides here, not the value as in DataValue: a `symbolic_id` of 0 still sets its bit,
  // giving mask 0x01 followed by a four-byte zero.
  uint8_t mask = (v.symbolic_id ? kDiagSymbolicIdBit : 0) |
                 (v.namespace_uri ? kDiagNamespaceUriBit : 0) |
                 (v.localized_text ? kDiagLocalizedTextBit : 0) | (v.locale ? kDiagLocaleBit : 0) |
                 (v.additional_info ? kDiagAdditionalInfoBit : 0) |
                 (v.inner_status_code ? kDiagInnerStatusCodeBit : 0) |
                 (v.inner_diagnostic_info ? kDiagInnerDiagnosticInfoBit : 0);
  w.WriteByte(mask);
  if (v.symbolic_id) w.WriteInt32(*v.symbolic_id);
  if (v.namespace_uri) w.WriteInt32(*v.namespace_uri);
  if (v.locale) w.WriteInt32(*v.locale);
  if (v.localized_text) w.WriteInt32(*v.localized_text);
  if (v.additional_info) w.WriteString(*v.additional_info);
  if (v.inner_status_code) w.WriteUInt32(*v.inner_status_code);
  // The first dereference opens the optional, the second the Box. The call recurses into this
  // function and ends at the first level without an inner info.
  if (v.inner_diagnostic_info) Encode(w, **v.inner_diagnostic_info);
}

Status Decode(BinaryReader& r, DiagnosticInfo* v) {
  // Each inner DiagnosticInfo enters this function again and takes a guard of its own, so a long
  // chain in the input ends in an error rather than in unbounded recursion.
  NestingGuard guard(r);
  FL_RETURN_IF_ERROR(guard.status());
  *v = DiagnosticInfo();
  FL_ASSIGN_OR_RETURN(uint8_t mask, r.ReadByte());
  if (mask & kDiagSymbolicIdBit) FL_RETURN_IF_ERROR(DecodeOptional(r, &v->symbolic_id));
  if (mask & kDiagNamespaceUriBit) FL_RETURN_IF_ERROR(DecodeOptional(r, &v->namespace_uri));
  if (mask & kDiagLocaleBit) FL_RETURN_IF_ERROR(DecodeOptional(r, &v->locale));
  if (mask & kDiagLocalizedTextBit) FL_RETURN_IF_ERROR(DecodeOptional(r, &v->localized_text));
  if (mask & kDiagAdditionalInfoBit) FL_RETURN_IF_ERROR(DecodeOptional(r, &v->additional_info));
  if (mask & kDiagInnerStatusCodeBit) FL_RETURN_IF_ERROR(DecodeOptional(r, &v->inner_status_code));
  if (mask & kDiagInnerDiagnosticInfoBit) {
    // DecodeOptional does not fit, because Decode is declared for DiagnosticInfo and not for its
    // Box. The inner value is therefore decoded into a local and boxed only once it is complete.
    DiagnosticInfo inner;
    FL_RETURN_IF_ERROR(Decode(r, &inner));
    v->inner_diagnostic_info = Box<DiagnosticInfo>(std::move(inner));
  }
  return OkStatus();
}

}  // namespace fl::opcua
