// The text form of points in the delivery log line "Point: %v":
//   [{logFeeding 2024-05-01T12:34:56Z 57   map[destinationName:R2 ...] map[liquidVolume:0]}]
// The list in brackets, points separated by one space; each point in braces
// with its seven fields in declaration order separated by single spaces;
// texts unquoted (empty texts leave adjacent spaces); numbers as ShortestText
// (float_text.h) or, for integers, plain digits; maps as map[key:value ...] in
// ascending key order; arrays as [a b]; JSON null as <nil>.
#ifndef FEEDING_LOGGER_POINT_POINT_TEXT_H_
#define FEEDING_LOGGER_POINT_POINT_TEXT_H_

#include <string>
#include <vector>

#include "point/data_point.h"

namespace fl::point {

std::string PointsText(const std::vector<DataPoint>& points);

}  // namespace fl::point

#endif  // FEEDING_LOGGER_POINT_POINT_TEXT_H_
