/*
 * Maps one feeding record onto a DataPoint, copying its names into tags and its amount into the
 * value.
 */
#include "point/feeding_point.h"

#include <utility>

namespace fl::point {

DataPoint FeedingPoint(const feeding::LogFeeding& feeding, std::string substrate_name,
                       SystemTime at) {
  DataPoint point;
  point.measurement = "logFeeding";
  point.time = UtcRfc3339Seconds(at);
  point.value = static_cast<double>(feeding.amount);
  point.tags = {
      {"feederName", feeding.feeder_name},
      {"destinationName", feeding.destination_name},
      {"substrateName", std::move(substrate_name)},
  };
  // Setting this tag last does not change the written order, since the map sorts by key:
  // sourceName lands between feederName and substrateName.
  if (!feeding.source_name.empty()) point.tags["sourceName"] = feeding.source_name;
  point.fields = PointFields{{"liquidVolume", feeding.liquid_volume}};
  return point;
}

}  // namespace fl::point
