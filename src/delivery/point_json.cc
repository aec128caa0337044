#include "delivery/point_json.h"

#include <cmath>

#include "common/strings.h"
#include "delivery/json_reader.h"
#include "delivery/json_writer.h"

namespace fl::delivery {
namespace {

void AppendMember(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  AppendJsonString(out, key);
  out += ':';
}

Status AppendPoint(std::string& out, const IPoint& point) {
  out += '{';
  if (!point.Measurement.empty()) {
    AppendMember(out, "measurement");
    AppendJsonString(out, point.Measurement);
  }
  AppendMember(out, "time");
  AppendJsonString(out, point.Time);
  AppendMember(out, "value");
  FL_RETURN_IF_ERROR(AppendJsonNumber(out, point.Value));
  AppendMember(out, "tagkey");
  AppendJsonString(out, point.TagKey);
  AppendMember(out, "tagvalue");
  AppendJsonString(out, point.TagValue);
  if (!point.Tags.empty()) {
    AppendMember(out, "tags");
    out += '{';
    for (const auto& [key, value] : point.Tags) {
      AppendMember(out, key);
      AppendJsonString(out, value);
    }
    out += '}';
  }
  if (point.Fields.has_value() && !point.Fields->empty()) {
    AppendMember(out, "fields");
    FL_ASSIGN_OR_RETURN(std::string fields, encodedMap(point.Fields));
    out += fields;
  }
  out += '}';
  return OkStatus();
}

// Every number, also inside arrays and objects, as a double.
nlohmann::json NumbersAsDoubles(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_structured()) {
    nlohmann::json copy = value;
    for (nlohmann::json& element : copy) element = NumbersAsDoubles(element);
    return copy;
  }
  return value;
}

Status ReadText(const nlohmann::json& member, std::string_view key, std::string& field) {
  if (member.is_null()) return OkStatus();
  if (!member.is_string()) {
    return Error(StrCat("member \"", key, "\" is a ", member.type_name(), ", not a string"));
  }
  field = member.get<std::string>();
  return OkStatus();
}

Status ReadMember(const std::string& key, const nlohmann::json& member, IPoint& point) {
  if (key == "measurement") return ReadText(member, key, point.Measurement);
  if (key == "time") return ReadText(member, key, point.Time);
  if (key == "tagkey") return ReadText(member, key, point.TagKey);
  if (key == "tagvalue") return ReadText(member, key, point.TagValue);
  if (key == "value") {
    if (member.is_null()) return OkStatus();
    if (!member.is_number()) return Error(StrCat("member \"value\" is a ", member.type_name(), ", not a number"));
    point.Value = member.get<double>();
    if (!std::isfinite(point.Value)) return Error("member \"value\" is out of range");
    return OkStatus();
  }
  if (key == "tags" || key == "fields") {
    if (member.is_null()) return OkStatus();
    if (!member.is_object()) return Error(StrCat("member \"", key, "\" is a ", member.type_name(), ", not an object"));
    if (key == "fields") {
      PointFields& fields = point.Fields.emplace();
      for (const auto& [name, value] : member.items()) fields[name] = NumbersAsDoubles(value);
      return OkStatus();
    }
    for (const auto& [name, value] : member.items()) {
      FL_RETURN_IF_ERROR(ReadText(value, StrCat(key, ".", name), point.Tags[name]));
    }
  }
  return OkStatus();
}

}  // namespace

Result<std::string> EncodePoint(const IPoint& point) {
  std::string out;
  FL_RETURN_IF_ERROR(AppendPoint(out, point));
  return out;
}

Result<std::string> EncodePoints(const std::vector<IPoint>& points) {
  std::string out = "[";
  for (const IPoint& point : points) {
    if (out.size() > 1) out += ',';
    FL_RETURN_IF_ERROR(AppendPoint(out, point));
  }
  out += ']';
  return out;
}

Result<std::string> encodedMap(const std::optional<PointFields>& fields) {
  if (!fields.has_value()) return std::string("null");
  std::string out = "{";
  for (const auto& [key, value] : *fields) {
    AppendMember(out, key);
    FL_RETURN_IF_ERROR(AppendJsonValue(out, value));
  }
  out += '}';
  return out;
}

Result<IPoint> DecodePoint(std::string_view json) {
  Result<nlohmann::json> value = ReadJson<nlohmann::json>(json);
  if (!value.ok()) return Error::Wrap("decoding point: ", value.error());
  if (!value->is_object()) return Error(StrCat("decoding point: a JSON ", value->type_name(), ", not an object"));
  IPoint point;
  for (const auto& [key, member] : value->items()) {
    Status status = ReadMember(key, member, point);
    if (!status.ok()) return Error::Wrap("decoding point: ", status.error());
  }
  return point;
}

}  // namespace fl::delivery
