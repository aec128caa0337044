// The structured built-in types of OPC UA (OPC 10000-6 §5.2.2) with their
// binary Encode/Decode, and the text form of node ids (OPC 10000-6 §5.3.1.10).
//
//   NodeId, ExpandedNodeId      identifiers of nodes and of encoded types
//   QualifiedName, LocalizedText
//   ExtensionObject             a typed structure; the body stays encoded and
//                               is decoded by whoever knows its type id
//   Variant                     any built-in type, scalar or array (with
//                               dimensions), and its Go-style type name
//   DataValue, DiagnosticInfo, StatusCode
//
// QualifiedName and the wrappers ByteString, XmlElement and StatusCode are
// coded from their member lists (structure.h); the others below.
//
// Decode functions write into *out and return an error for malformed or
// over-limit input (see BinaryReader); they never throw and never allocate
// more than the reader's limits allow.
#ifndef FEEDING_LOGGER_OPCUA_ENCODING_TYPES_H_
#define FEEDING_LOGGER_OPCUA_ENCODING_TYPES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/error.h"
#include "opcua/encoding/binary.h"
#include "opcua/encoding/structure.h"

namespace fl::opcua {

// A value held through a pointer, copied deeply; lets a type contain itself
// (Variant inside DataValue inside Variant, DiagnosticInfo inside itself).
template <typename T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&& o) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&& o) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  bool operator==(const Box& o) const { return *p_ == *o.p_; }

 private:
  std::unique_ptr<T> p_;
};

// Distinct C++ types for the built-in types that share a representation with
// another one, so that a Variant knows which one it holds.
struct ByteString {
  std::string bytes;
  static constexpr auto kMembers = std::tuple(&ByteString::bytes);
  bool operator==(const ByteString&) const = default;
};
struct XmlElement {
  std::string xml;
  static constexpr auto kMembers = std::tuple(&XmlElement::xml);
  bool operator==(const XmlElement&) const = default;
};
struct StatusCode {
  uint32_t code = 0;
  static constexpr auto kMembers = std::tuple(&StatusCode::code);
  bool operator==(const StatusCode&) const = default;
};

struct NodeId {
  enum class Type : uint8_t { kNumeric, kString, kGuid, kOpaque };

  uint16_t namespace_index = 0;
  Type type = Type::kNumeric;
  uint32_t numeric = 0;  // kNumeric
  std::string text;      // kString: the name; kOpaque: the bytes
  Guid guid;             // kGuid

  static NodeId Numeric(uint16_t ns, uint32_t id);
  static NodeId String(uint16_t ns, std::string id);
  static NodeId FromGuid(uint16_t ns, const Guid& id);
  static NodeId Opaque(uint16_t ns, std::string bytes);

  // "[ns=<n>;]i=<n>|s=<text>|g=<guid>|b=<base64>"; everything after the
  // first "s=" is the name, so names may contain ';' and '='.
  static Result<NodeId> Parse(std::string_view text);
  // The same notation; namespace 0 is printed without the prefix.
  std::string ToString() const;

  // ns=0;i=0, the null node id.
  bool IsNull() const { return namespace_index == 0 && type == Type::kNumeric && numeric == 0; }
  bool operator==(const NodeId&) const = default;
};

struct ExpandedNodeId {
  NodeId node_id;
  std::string namespace_uri;  // written when not empty
  uint32_t server_index = 0;  // written when not 0
  bool operator==(const ExpandedNodeId&) const = default;
};

struct QualifiedName {
  uint16_t namespace_index = 0;
  std::string name;
  static constexpr auto kMembers =
      std::tuple(&QualifiedName::namespace_index, &QualifiedName::name);
  bool operator==(const QualifiedName&) const = default;
};

// Each part is written only when it is not empty.
struct LocalizedText {
  std::string locale;
  std::string text;
  bool operator==(const LocalizedText&) const = default;
};

struct ExtensionObject {
  enum class Encoding : uint8_t { kNone = 0, kBinary = 1, kXml = 2 };
  NodeId type_id;  // the type's encoding node id; null with kNone
  Encoding encoding = Encoding::kNone;
  std::string body;  // the encoded structure (kBinary) or XML text (kXml)
  bool operator==(const ExtensionObject&) const = default;
};

struct DataValue;
struct DiagnosticInfo;
class Variant;

// One OPC UA built-in type id (OPC 10000-6 §5.1.2): 1 Boolean .. 25 DiagnosticInfo.
enum class BuiltinType : uint8_t {
  kNull = 0,
  kBoolean,
  kSByte,
  kByte,
  kInt16,
  kUInt16,
  kInt32,
  kUInt32,
  kInt64,
  kUInt64,
  kFloat,
  kDouble,
  kString,
  kDateTime,
  kGuid,
  kByteString,
  kXmlElement,
  kNodeId,
  kExpandedNodeId,
  kStatusCode,
  kQualifiedName,
  kLocalizedText,
  kExtensionObject,
  kDataValue,
  kVariant,
  kDiagnosticInfo,
};

template <typename T, typename V>
inline constexpr bool kIsAlternative = false;
template <typename T, typename... A>
inline constexpr bool kIsAlternative<T, std::variant<A...>> = (std::is_same_v<T, A> || ...);

// A Variant holds nothing, one scalar of a built-in type, or a one- or
// multi-dimensional array of one built-in type (OPC 10000-6 §5.2.2.16).
class Variant {
 public:
  // The alternative with index i (1..25) is the scalar of built-in type i;
  // the alternative with index 25+i is the array of that type.
  // clang-format off
  using Value = std::variant<
      std::monostate,
      bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, float,
      double, std::string, DateTime, Guid, ByteString, XmlElement, NodeId, ExpandedNodeId,
      StatusCode, QualifiedName, LocalizedText, ExtensionObject, Box<DataValue>, Box<Variant>,
      Box<DiagnosticInfo>,
      std::vector<bool>, std::vector<int8_t>, std::vector<uint8_t>, std::vector<int16_t>,
      std::vector<uint16_t>, std::vector<int32_t>, std::vector<uint32_t>, std::vector<int64_t>,
      std::vector<uint64_t>, std::vector<float>, std::vector<double>, std::vector<std::string>,
      std::vector<DateTime>, std::vector<Guid>, std::vector<ByteString>, std::vector<XmlElement>,
      std::vector<NodeId>, std::vector<ExpandedNodeId>, std::vector<StatusCode>,
      std::vector<QualifiedName>, std::vector<LocalizedText>, std::vector<ExtensionObject>,
      std::vector<DataValue>, std::vector<Variant>, std::vector<DiagnosticInfo>>;
  // clang-format on

  Variant() = default;
  // Exactly one of the alternatives of Value, without conversion, e.g.
  // Variant(uint16_t{20}), Variant(std::string("x")), Variant(Box<DataValue>(dv)).
  template <typename T>
  requires kIsAlternative<std::remove_cvref_t<T>, Value> Variant(
      T&& v)  // NOLINT: implicit by design
      : value_(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(v)) {}

  bool empty() const { return value_.index() == 0; }
  bool is_array() const { return value_.index() > 25; }
  BuiltinType type() const;
  const Value& value() const { return value_; }
  Value& value() { return value_; }

  // The held scalar of exactly type T, or null; no conversion between types.
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // Array dimensions, only for multi-dimensional arrays; their product equals
  // the array length. Empty for scalars and one-dimensional arrays.
  std::vector<int32_t> dimensions;

  // The plain name of the held type: "bool", "int8", "uint8", "int16",
  // "uint16", "int32", "uint32", "int64", "uint64", "float32", "float64",
  // "string", "time.Time", "ua.GUID", "[]uint8" (ByteString), "ua.XMLElement",
  // "ua.NodeID", "ua.ExpandedNodeID", "ua.StatusCode", "ua.QualifiedName",
  // "ua.LocalizedText", "ua.ExtensionObject", "ua.DataValue", "ua.Variant",
  // "ua.DiagnosticInfo"; arrays are "[]" before the element's name; "<nil>"
  // when empty.
  std::string TypeName() const;

  bool operator==(const Variant&) const = default;

 private:
  Value value_;
};

// The mask bits of DataValue are derived from the fields: a part is written
// when it is not empty/zero (status 0 is Good, the default when absent).
struct DataValue {
  Variant value;
  uint32_t status = 0;
  DateTime source_timestamp;
  uint16_t source_picoseconds = 0;
  DateTime server_timestamp;
  uint16_t server_picoseconds = 0;
  bool operator==(const DataValue&) const = default;
};

struct DiagnosticInfo {
  std::optional<int32_t> symbolic_id;
  std::optional<int32_t> namespace_uri;
  std::optional<int32_t> locale;
  std::optional<int32_t> localized_text;
  std::optional<std::string> additional_info;
  std::optional<uint32_t> inner_status_code;
  std::optional<Box<DiagnosticInfo>> inner_diagnostic_info;
  bool operator==(const DiagnosticInfo&) const = default;
};

void Encode(BinaryWriter& w, const NodeId& v);  // smallest form that fits
void Encode(BinaryWriter& w, const ExpandedNodeId& v);
void Encode(BinaryWriter& w, const LocalizedText& v);
void Encode(BinaryWriter& w, const ExtensionObject& v);
void Encode(BinaryWriter& w, const Variant& v);
void Encode(BinaryWriter& w, const DataValue& v);
void Encode(BinaryWriter& w, const DiagnosticInfo& v);

Status Decode(BinaryReader& r, NodeId* v);  // rejects the ExpandedNodeId flags
Status Decode(BinaryReader& r, ExpandedNodeId* v);
Status Decode(BinaryReader& r, LocalizedText* v);
Status Decode(BinaryReader& r, ExtensionObject* v);
Status Decode(BinaryReader& r, Variant* v);
Status Decode(BinaryReader& r, DataValue* v);
Status Decode(BinaryReader& r, DiagnosticInfo* v);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_ENCODING_TYPES_H_
