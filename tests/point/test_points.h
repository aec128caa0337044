// Points for a backlog in tests: plain feeding points that differ in their
// value, one second apart.
#ifndef FEEDING_LOGGER_TESTS_POINT_TEST_POINTS_H_
#define FEEDING_LOGGER_TESTS_POINT_TEST_POINTS_H_

#include <chrono>
#include <vector>

#include "common/time_text.h"
#include "point/data_point.h"

namespace fl::point {

// `count` points of the values first_value, first_value + 1, ...; the i-th
// is taken i seconds after 2024-05-01T12:00:00Z.
inline std::vector<DataPoint> BacklogPoints(int count, int first_value = 0) {
  const SystemTime start = std::chrono::system_clock::from_time_t(1714564800);
  std::vector<DataPoint> points;
  for (int i = 0; i < count; ++i) {
    DataPoint p;
    p.measurement = "logFeeding";
    p.time = UtcRfc3339Seconds(start + std::chrono::seconds(i));
    p.value = first_value + i;
    points.push_back(p);
  }
  return points;
}

}  // namespace fl::point

#endif  // FEEDING_LOGGER_TESTS_POINT_TEST_POINTS_H_
