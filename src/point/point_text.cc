/*
 * Renders points as one line of text for reading, not for parsing: nothing is quoted or escaped,
 * so a space inside a name looks like a separator. PointsText writes the fields of each point in
 * turn and leaves both maps to AppendMapText, which passes JSON values on to the recursive
 * AppendValueText.
 */
#include "point/point_text.h"

#include <type_traits>

#include "point/float_text.h"

namespace fl::point {
namespace {

void AppendValueText(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      out += "<nil>";
      return;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case Type::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return;
    case Type::number_float:
      // The stored number type shows in the text: an integer 1000000 prints as plain digits, the
      // same number held as a double prints as 1e+06.
      out += ShortestText(value.get<double>());
      return;
    case Type::string:
      out += value.get_ref<const std::string&>();
      return;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const nlohmann::json& element : value) {
        if (!first) out += ' ';
        first = false;
        AppendValueText(out, element);
      }
      out += ']';
      return;
    }
    case Type::object: {
      out += "map[";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        AppendValueText(out, member);
      }
      out += ']';
      return;
    }
    // Unlike AppendJsonValue, this function has no way to fail, so kinds without a text form print
    // like null.
    case Type::binary:
    case Type::discarded:
      out += "<nil>";
      return;
  }
}

template <typename Map>
void AppendMapText(std::string& out, const Map& map) {
  out += "map[";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    // Tags hold plain strings and fields hold JSON values; the choice is made at compile time
    // because each branch compiles for its own map type only.
    if constexpr (std::is_same_v<typename Map::mapped_type, std::string>) {
      out += value;
    } else {
      AppendValueText(out, value);
    }
  }
  out += ']';
}

}  // namespace

std::string PointsText(const std::vector<DataPoint>& points) {
  std::string out = "[";
  for (size_t i = 0; i < points.size(); ++i) {
    const DataPoint& p = points[i];
    if (i > 0) out += ' ';
    out += '{';
    out += p.measurement;
    out += ' ';
    out += p.time;
    out += ' ';
    out += ShortestText(p.value);
    out += ' ';
    out += p.tag_key;
    out += ' ';
    out += p.tag_value;
    out += ' ';
    AppendMapText(out, p.tags);
    out += ' ';
    static const PointFields kNoFields;
    // Absent fields print as map[], the same as empty ones. The shared empty map lets both cases
    // bind by reference without a copy.
    AppendMapText(out, p.fields.has_value() ? *p.fields : kNoFields);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace fl::point
