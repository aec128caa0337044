/*
 * Converts points to JSON text and back. Encoding runs through AppendPoint, which writes the
 * members in a fixed order and takes the fields text from EncodedMap, the function that
 * PointSignature also uses. Decoding parses the whole text first, then hands each member to
 * ReadMember, which fills one part of a default-constructed point, so missing members keep their
 * defaults. The first error ends either direction, and no partial result is returned.
 */
#include "point/point_json.h"

#include <cmath>

#include "common/json_reader.h"
#include "common/strings.h"
#include "point/json_writer.h"

namespace fl::point {
namespace {

// Decides on the comma from the last character written: right after an opening brace none is
// needed. This works because a finished value ends in a quote, digit, letter or closing bracket,
// not in an opening brace. The output must not be empty, as back() is read.
void AppendMember(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  AppendJsonString(out, key);
  out += ':';
}

Status AppendPoint(std::string& out, const DataPoint& point) {
  out += '{';
  if (!point.measurement.empty()) {
    AppendMember(out, "measurement");
    AppendJsonString(out, point.measurement);
  }
  // Time, value, tagkey and tagvalue are written even when empty or zero, unlike the members
  // around them.
  AppendMember(out, "time");
  AppendJsonString(out, point.time);
  AppendMember(out, "value");
  FL_RETURN_IF_ERROR(AppendJsonNumber(out, point.value));
  AppendMember(out, "tagkey");
  AppendJsonString(out, point.tag_key);
  AppendMember(out, "tagvalue");
  AppendJsonString(out, point.tag_value);
  if (!point.tags.empty()) {
    AppendMember(out, "tags");
    out += '{';
    for (const auto& [key, value] : point.tags) {
      AppendMember(out, key);
      AppendJsonString(out, value);
    }
    out += '}';
  }
  if (point.fields.has_value() && !point.fields->empty()) {
    AppendMember(out, "fields");
    FL_ASSIGN_OR_RETURN(std::string fields, EncodedMap(point.fields));
    out += fields;
  }
  out += '}';
  return OkStatus();
}

// Every number, also inside arrays and objects, as a double.
nlohmann::json NumbersAsDoubles(const nlohmann::json& value) {
  // The text survives this change of type for ordinary counts: an integer 57 becomes 57.0, which
  // AppendJsonNumber writes as 57 again.
  if (value.is_number()) return value.get<double>();
  if (value.is_structured()) {
    nlohmann::json copy = value;
    // Iterating an object visits its values, so the keys stay as they are.
    for (nlohmann::json& element : copy) element = NumbersAsDoubles(element);
    return copy;
  }
  return value;
}

Status ReadText(const nlohmann::json& member, std::string_view key, std::string& field) {
  // Null counts as not given: the field keeps what it held, which is empty text for a fresh point.
  if (member.is_null()) return OkStatus();
  if (!member.is_string()) {
    return Error(StrCat("member \"", key, "\" is a ", member.type_name(), ", not a string"));
  }
  field = member.get<std::string>();
  return OkStatus();
}

Status ReadMember(const std::string& key, const nlohmann::json& member, DataPoint& point) {
  if (key == "measurement") return ReadText(member, key, point.measurement);
  if (key == "time") return ReadText(member, key, point.time);
  if (key == "tagkey") return ReadText(member, key, point.tag_key);
  if (key == "tagvalue") return ReadText(member, key, point.tag_value);
  if (key == "value") {
    if (member.is_null()) return OkStatus();
    if (!member.is_number())
      return Error(StrCat("member \"value\" is a ", member.type_name(), ", not a number"));
    point.value = member.get<double>();
    // A value that is not finite is refused here because AppendJsonNumber could not write the
    // point out again.
    if (!std::isfinite(point.value)) return Error("member \"value\" is out of range");
    return OkStatus();
  }
  if (key == "tags" || key == "fields") {
    if (member.is_null()) return OkStatus();
    if (!member.is_object())
      return Error(StrCat("member \"", key, "\" is a ", member.type_name(), ", not an object"));
    if (key == "fields") {
      // Engaging the optional before the loop makes an empty object come back as present but
      // empty, while null has already returned and leaves it absent.
      PointFields& fields = point.fields.emplace();
      for (const auto& [name, value] : member.items()) fields[name] = NumbersAsDoubles(value);
      return OkStatus();
    }
    for (const auto& [name, value] : member.items()) {
      // Indexing creates the tag before its text is read, so a null tag is kept with an empty
      // value. The joined name makes an error point at the tag, as in tags.feederName.
      FL_RETURN_IF_ERROR(ReadText(value, StrCat(key, ".", name), point.tags[name]));
    }
  }
  // Unknown members end up here too and are ignored without an error.
  return OkStatus();
}

}  // namespace

Result<std::string> EncodePoint(const DataPoint& point) {
  std::string out;
  FL_RETURN_IF_ERROR(AppendPoint(out, point));
  return out;
}

Result<std::string> EncodePoints(const std::vector<DataPoint>& points) {
  std::string out = "[";
  for (const DataPoint& point : points) {
    // Only the opening bracket is present before the first point, so a longer text means a comma
    // is due.
    if (out.size() > 1) out += ',';
    FL_RETURN_IF_ERROR(AppendPoint(out, point));
  }
  out += ']';
  return out;
}

Result<std::string> EncodedMap(const std::optional<PointFields>& fields) {
  // An absent map and an empty one must give different texts, as the point's signature tells them
  // apart.
  if (!fields.has_value()) return std::string("null");
  std::string out = "{";
  for (const auto& [key, value] : *fields) {
    AppendMember(out, key);
    FL_RETURN_IF_ERROR(AppendJsonValue(out, value));
  }
  out += '}';
  return out;
}

Result<DataPoint> DecodePoint(std::string_view json) {
  Result<nlohmann::json> value = ReadJson<nlohmann::json>(json);
  if (!value.ok()) return Error::Wrap("decoding point: ", value.error());
  if (!value->is_object())
    return Error(StrCat("decoding point: a JSON ", value->type_name(), ", not an object"));
  DataPoint point;
  for (const auto& [key, member] : value->items()) {
    Status status = ReadMember(key, member, point);
    if (!status.ok()) return Error::Wrap("decoding point: ", status.error());
  }
  return point;
}

}  // namespace fl::point
