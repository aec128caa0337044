// The live-data point: the unit that is uploaded to the cloud API and held in
// the point buffer. Its JSON form (point_json.h) is both the upload body
// element and the stored value of a buffered point.
#ifndef FEEDING_LOGGER_POINT_DATA_POINT_H_
#define FEEDING_LOGGER_POINT_DATA_POINT_H_

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace fl::point {

// Descriptive tags of a point, ordered by key in byte order.
using PointTags = std::map<std::string, std::string>;

// Further values of any JSON type, ordered by key in byte order. Points built
// here hold whole numbers (integers); a point read back from JSON holds every
// number as a 64-bit floating point value.
using PointFields = std::map<std::string, nlohmann::json>;

// A plain value; a point owns its maps. Field order is the member order of
// the JSON form.
struct DataPoint {
  std::string measurement;  // left out of the JSON when empty
  std::string time;         // already formatted, for example 2024-05-01T12:34:56Z
  double value = 0;
  std::string tag_key;    // always written, empty for feeding points
  std::string tag_value;  // always written, empty for feeding points
  PointTags tags;         // left out of the JSON when empty
  // Left out of the JSON when absent or empty. Absent and empty differ only in
  // the point's storage signature (null versus {}).
  std::optional<PointFields> fields;

  bool operator==(const DataPoint&) const = default;
};

}  // namespace fl::point

#endif  // FEEDING_LOGGER_POINT_DATA_POINT_H_
