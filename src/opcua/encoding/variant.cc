// Variant (OPC 10000-6 §5.2.2.16): encoding byte (built-in type id in bits
// 0-5, 0x40 dimensions present, 0x80 array), then the scalar or the array,
// then the dimensions.
#include <array>
#include <utility>

#include "common/strings.h"
#include "opcua/encoding/status_code.h"
#include "opcua/encoding/structure.h"
#include "opcua/encoding/types.h"

namespace fl::opcua {

namespace {

constexpr uint8_t kArrayBit = 0x80;
constexpr uint8_t kDimensionsBit = 0x40;
constexpr uint8_t kTypeMask = 0x3F;
constexpr size_t kLastType = 25;  // DiagnosticInfo
constexpr size_t kAlternatives = std::variant_size_v<Variant::Value>;
// The code below gets from a scalar to its array by adding 25, which needs 25 scalars, 25 arrays
// and the empty state: 51 alternatives. Adding a type to one half alone stops the build; the order
// within the halves is not checked.
static_assert(kAlternatives == 2 * kLastType + 1);

// Indexed by built-in type id, so the order must match BuiltinType.
constexpr const char* kTypeNames[kLastType + 1] = {
    "<nil>",
    "bool",
    "int8",
    "uint8",
    "int16",
    "uint16",
    "int32",
    "uint32",
    "int64",
    "uint64",
    "float32",
    "float64",
    "string",
    "time.Time",
    "ua.GUID",
    "[]uint8",
    "ua.XMLElement",
    "ua.NodeID",
    "ua.ExpandedNodeID",
    "ua.StatusCode",
    "ua.QualifiedName",
    "ua.LocalizedText",
    "ua.ExtensionObject",
    "ua.DataValue",
    "ua.Variant",
    "ua.DiagnosticInfo",
};

// One part of a variant: nothing, a boxed scalar, or a scalar or an array
// coded as a structure member would be.
void EncodePart(BinaryWriter&, const std::monostate&) {}
template <typename T>
void EncodePart(BinaryWriter& w, const T& v) {
  EncodeMember(w, v);
}
// More specialized than the template above, so it wins for a Box and codes the value inside.
template <typename T>
void EncodePart(BinaryWriter& w, const Box<T>& v) {
  Encode(w, *v);
}

Status DecodePart(BinaryReader&, std::monostate*) { return OkStatus(); }
template <typename T>
Status DecodePart(BinaryReader& r, T* v) {
  return DecodeMember(r, v);
}
template <typename T>
Status DecodePart(BinaryReader& r, Box<T>* v) {
  // A default-constructed Box already owns a T, so the value can be decoded in place.
  return Decode(r, &**v);
}

template <size_t I>
Status DecodeAlternative(BinaryReader& r, Variant::Value* out) {
  std::variant_alternative_t<I, Variant::Value> v{};
  FL_RETURN_IF_ERROR(DecodePart(r, &v));
  // Reached only after a successful decode, so a failure leaves *out as it was. Emplacing by index
  // makes the alternative match the type id read.
  out->emplace<I>(std::move(v));
  return OkStatus();
}

using Decoder = Status (*)(BinaryReader&, Variant::Value*);
template <size_t... I>
constexpr std::array<Decoder, sizeof...(I)> MakeDecoders(std::index_sequence<I...>) {
  return {&DecodeAlternative<I>...};
}
// Turns a type id known only at run time into a compile-time alternative: entry i decodes
// alternative i.
constexpr auto kDecoders = MakeDecoders(std::make_index_sequence<kAlternatives>());

// The element count of an array alternative; 0 for anything else.
size_t ArrayLength(const Variant::Value& v) {
  return std::visit(
      [](const auto& x) -> size_t {
        // The decay is needed because kIsVector does not match a const reference. Strings and
        // ByteString are scalars here and count as 0.
        if constexpr (kIsVector<std::decay_t<decltype(x)>>) {
          return x.size();
        } else {
          return 0;
        }
      },
      v);
}

}  // namespace

BuiltinType Variant::type() const {
  size_t i = value_.index();
  // Folds an array onto its element type: index 31, the int32 array, gives 31 - 25 = 6, kInt32.
  return static_cast<BuiltinType>(i > kLastType ? i - kLastType : i);
}

std::string Variant::TypeName() const {
  std::string name = kTypeNames[static_cast<size_t>(type())];
  // A ByteString and an array of Byte both come out as "[]uint8"; use type() and is_array() to
  // tell them apart.
  return is_array() ? "[]" + name : name;
}

void Encode(BinaryWriter& w, const Variant& v) {
  uint8_t mask = static_cast<uint8_t>(v.type());
  // Dimensions set on a scalar are not written, since Decode rejects that combination. An int32
  // array with dimensions gives 6 | 0x80 | 0x40 = 0xC6.
  bool dims = v.is_array() && !v.dimensions.empty();
  if (v.is_array()) mask |= kArrayBit;
  if (dims) mask |= kDimensionsBit;
  w.WriteByte(mask);
  std::visit([&](const auto& x) { EncodePart(w, x); }, v.value());
  if (dims) EncodeArray(w, v.dimensions);
}

Status Decode(BinaryReader& r, Variant* v) {
  NestingGuard guard(r);
  FL_RETURN_IF_ERROR(guard.status());
  *v = Variant();
  size_t at = r.position();
  FL_ASSIGN_OR_RETURN(uint8_t mask, r.ReadByte());
  size_t type = mask & kTypeMask;
  bool array = (mask & kArrayBit) != 0;
  // The mask lets through ids up to 63, so this check must precede the table lookup: id 26 with
  // the array bit would index entry 51, one past the end.
  if (type > kLastType) {
    return DecodingError(StrCat("unknown Variant type ", type, " at offset ", at));
  }
  if (type == 0) {
    if (mask != 0) return DecodingError(StrCat("null Variant with flags at offset ", at));
    return OkStatus();
  }
  if ((mask & kDimensionsBit) && !array) {
    return DecodingError(StrCat("scalar Variant with dimensions at offset ", at));
  }
  // Byte 0x86 has type 6 and the array bit, so entry 31 decodes an int32 array.
  FL_RETURN_IF_ERROR(kDecoders[array ? type + kLastType : type](r, &v->value()));
  if (mask & kDimensionsBit) {
    FL_RETURN_IF_ERROR(DecodeArray(r, &v->dimensions));
    // The product of the dimensions must equal the array length; stop
    // multiplying once it exceeds the length so it cannot overflow.
    size_t length = ArrayLength(v->value());
    uint64_t product = 1;
    for (int32_t d : v->dimensions) {
      // Tested before the cast below, which would turn -1 into a huge unsigned number.
      if (d < 0) return DecodingError(StrCat("negative Variant dimension at offset ", at));
      product = product > length ? product : product * static_cast<uint64_t>(d);
    }
    // An empty list needs its own test: its product stays 1 and would pass for a one-element
    // array.
    if (v->dimensions.empty() || product != length) {
      return DecodingError(
          StrCat("Variant dimensions do not match its ", length, " elements at offset ", at));
    }
  }
  return OkStatus();
}

}  // namespace fl::opcua
