// The JSON form of live-data points, written with json_writer.h:
//   {"measurement":"logFeeding","time":"2024-05-01T12:34:56Z","value":57,
//    "tagkey":"","tagvalue":"","tags":{...},"fields":{...}}
// without white space: members in this order, "measurement" left out when
// empty, "tags" and "fields" left out when empty or absent. A list of points is
// an array of such objects. Writing a point read back from its JSON gives the
// same text again (for points whose texts are valid UTF-8), which the point
// buffer's keys rely on.
#ifndef FEEDING_LOGGER_POINT_POINT_JSON_H_
#define FEEDING_LOGGER_POINT_POINT_JSON_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "point/data_point.h"

namespace fl::point {

// Fails only for a value that is not a finite number.
Result<std::string> EncodePoint(const DataPoint& point);
Result<std::string> EncodePoints(const std::vector<DataPoint>& points);

// The JSON form of a fields map alone: "null" when absent, "{}" when empty.
Result<std::string> EncodedMap(const std::optional<PointFields>& fields);

// Reads a point back from its JSON form. Members are matched by their exact
// JSON keys, other members are ignored, a null member leaves its field empty;
// every number inside "fields" becomes a double. A text that is not an object,
// or a member of the wrong JSON type, is an error.
Result<DataPoint> DecodePoint(std::string_view json);

}  // namespace fl::point

#endif  // FEEDING_LOGGER_POINT_POINT_JSON_H_
