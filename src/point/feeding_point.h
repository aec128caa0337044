// The live-data point of one feeding.
#ifndef FEEDING_LOGGER_POINT_FEEDING_POINT_H_
#define FEEDING_LOGGER_POINT_FEEDING_POINT_H_

#include <string>

#include "common/time_text.h"
#include "feeding/log_feeding.h"
#include "point/data_point.h"

namespace fl::point {

// measurement "logFeeding", the time `at` in UTC to the second
// (2024-05-01T12:34:56Z), the amount as value, empty tag key and value; tags
// feederName, destinationName and substrateName (`substrate_name`), plus
// sourceName when the feeding has one; the single field liquidVolume (an
// integer, also when 0). The material id itself is not carried.
DataPoint FeedingPoint(const feeding::LogFeeding& feeding, std::string substrate_name,
                       SystemTime at);

}  // namespace fl::point

#endif  // FEEDING_LOGGER_POINT_FEEDING_POINT_H_
