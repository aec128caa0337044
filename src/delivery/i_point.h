// The live-data point: the unit that is uploaded to the cloud API and held in
// the point buffer. Its JSON form (point_json.h) is both the upload body
// element and the stored value of a buffered point.
#ifndef FEEDING_LOGGER_DELIVERY_I_POINT_H_
#define FEEDING_LOGGER_DELIVERY_I_POINT_H_

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace fl::delivery {

// Descriptive tags of a point, ordered by key in byte order.
using PointTags = std::map<std::string, std::string>;

// Further values of any JSON type, ordered by key in byte order. Points built
// here hold whole numbers (integers); a point read back from JSON holds every
// number as a 64-bit floating point value.
using PointFields = std::map<std::string, nlohmann::json>;

// A plain value; a point owns its maps. Field order is the member order of
// the JSON form.
struct IPoint {
  std::string Measurement;  // left out of the JSON when empty
  std::string Time;         // already formatted, for example 2024-05-01T12:34:56Z
  double Value = 0;
  std::string TagKey;    // always written, empty for feeding points
  std::string TagValue;  // always written, empty for feeding points
  PointTags Tags;        // left out of the JSON when empty
  // Left out of the JSON when absent or empty. Absent and empty differ only in
  // the point's storage signature (null versus {}).
  std::optional<PointFields> Fields;

  bool operator==(const IPoint&) const = default;
};

}  // namespace fl::delivery

#endif  // FEEDING_LOGGER_DELIVERY_I_POINT_H_
