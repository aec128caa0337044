// Storage keys of buffered points: equal points have equal keys, so the
// buffer holds each distinct point at most once.
#ifndef FEEDING_LOGGER_POINT_POINT_KEY_H_
#define FEEDING_LOGGER_POINT_POINT_KEY_H_

#include <string>

#include "point/data_point.h"

namespace fl::point {

// "%s|%s|%f|%s|%s|%s|%s": measurement, time, value with six decimals, tag key,
// tag value, the tags as "key=value" texts sorted in byte order and joined by
// commas, and the fields as EncodedMap writes them ("null" when absent, "{}"
// when empty, empty text when they cannot be written). For example
//   logFeeding|2024-05-01T12:34:56Z|57.000000|||destinationName=R2,feederName=Feeder3,substrateName=unknown|{"liquidVolume":0}
std::string PointSignature(const DataPoint& point);

// The 40 lower-case hexadecimal characters of the SHA-1 digest of the
// signature's bytes.
std::string PointStorageKey(const DataPoint& point);

}  // namespace fl::point

#endif  // FEEDING_LOGGER_POINT_POINT_KEY_H_
