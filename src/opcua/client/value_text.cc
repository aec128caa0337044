/*
 * Turns a Variant into the text shown in log lines. ValueText visits the alternative the variant
 * holds and overload resolution picks the matching Text; arrays, boxes, nested variants and data
 * values call back into Text or ValueText until a plain value is reached. No state is kept, and an
 * empty variant gives "<nil>" at whatever level of nesting it sits.
 */
#include "opcua/client/value_text.h"

#include <charconv>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "common/strings.h"
#include "common/time_text.h"
#include "opcua/encoding/status_code.h"

namespace fl::opcua {
namespace {

template <typename F>
std::string FloatText(F v) {
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so 64
  // are enough.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

std::string Text(bool v) { return v ? "true" : "false"; }
std::string Text(float v) { return FloatText(v); }
std::string Text(double v) { return FloatText(v); }
// Byte-sized integers are promoted to int by to_string, so a uint8_t of 65 prints as 65 and not as
// A. A bool goes to its own non-template overload, which wins over this one.
template <typename I>
requires std::is_integral_v<I> std::string Text(I v) { return std::to_string(v); }
std::string Text(const std::string& v) { return v; }
std::string Text(DateTime v) { return UtcRfc3339Seconds(v.ToSystemTime()); }
std::string Text(const Guid& v) { return v.ToString(); }
std::string Text(const ByteString& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.bytes.size(); ++i) {
    if (i > 0) out += ' ';
    // The cast keeps bytes from 0x80 up positive where char is signed: 0xFF prints as 255, not -1.
    out += std::to_string(static_cast<uint8_t>(v.bytes[i]));
  }
  return out + "]";
}
std::string Text(const XmlElement& v) { return v.xml; }
std::string Text(const NodeId& v) { return v.ToString(); }
std::string Text(const ExpandedNodeId& v) { return v.node_id.ToString(); }
std::string Text(const StatusCode& v) { return StatusCodeText(v.code); }
std::string Text(const QualifiedName& v) { return StrCat(v.namespace_index, ":", v.name); }
std::string Text(const LocalizedText& v) { return v.text; }
std::string Text(const ExtensionObject& v) { return StrCat("{", v.type_id.ToString(), "}"); }
std::string Text(const Variant& v) { return ValueText(v); }
std::string Text(const DataValue& v) { return ValueText(v.value); }
std::string Text(const DiagnosticInfo&) { return "{}"; }
template <typename T>
std::string Text(const Box<T>& v) {
  return Text(*v);
}
template <typename T>
std::string Text(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += Text(static_cast<const T&>(items[i]));
  }
  return out + "]";
}
// std::vector<bool> hands out proxies, not bools.
std::string Text(const std::vector<bool>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += Text(static_cast<bool>(items[i]));
  }
  return out + "]";
}

}  // namespace

std::string ValueText(const Variant& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return "<nil>";
        } else {
          return Text(v);
        }
      },
      value.value());
}

}  // namespace fl::opcua
