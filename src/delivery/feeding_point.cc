#include "delivery/feeding_point.h"

#include <utility>

namespace fl::delivery {

IPoint FeedingPoint(const intake::LogFeeding& feeding, std::string substrate_name, SystemTime at) {
  IPoint point;
  point.Measurement = "logFeeding";
  point.Time = UtcRfc3339Seconds(at);
  point.Value = static_cast<double>(feeding.Amount);
  point.Tags = {
      {"feederName", feeding.FeederName},
      {"destinationName", feeding.DestinationName},
      {"substrateName", std::move(substrate_name)},
  };
  if (!feeding.SourceName.empty()) point.Tags["sourceName"] = feeding.SourceName;
  point.Fields = PointFields{{"liquidVolume", feeding.LiquidVolume}};
  return point;
}

}  // namespace fl::delivery
