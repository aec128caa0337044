// The delivery service: joins the feeding watcher to the cloud.
//
// For every feeding the handler refreshes the substrate list, names the
// substrate, builds the live-data point and uploads it. A point whose upload
// fails goes into the point buffer and the feeding still counts as handled;
// after a successful upload one batch of buffered points (at most 1000) is
// sent and removed. Everything is synchronous on the calling task: the watcher
// answers the PLC only after the handler has returned.
#ifndef FEEDING_LOGGER_DELIVERY_SUBSTRATE_DELIVERY_H_
#define FEEDING_LOGGER_DELIVERY_SUBSTRATE_DELIVERY_H_

#include <chrono>
#include <vector>

#include "common/error.h"
#include "common/system_paths.h"
#include "delivery/i_point.h"
#include "delivery/point_buffer.h"
#include "intake/log_feeding.h"
#include "intake/watcher.h"
#include "net/http_client.h"

namespace fl::delivery {

class SubstrateDelivery {
 public:
  // The service's own: the process's cloud client, the process's point
  // buffer (InitDB must have succeeded) and the fixed system paths. Made on
  // the delivery task by the process entry.
  explicit SubstrateDelivery(intake::SubstrateDeliveryStore* store);
  // With other collaborators (tests, tools). None is owned; all must outlive
  // the service.
  SubstrateDelivery(intake::SubstrateDeliveryStore* store, net::HttpClient* http, PointBuffer* buffer,
                    SystemPaths paths);

  // Runs once per process on the delivery task: warns when the substrate list
  // file is missing, sends one batch of buffered points, then hands the
  // delivery handler to the watcher's WatchLogFeeding, which does not return
  // while the service runs.
  void InitSubstrateDeliveryTarvoApi();

  // The delivery handler for one feeding. Success means the point was
  // delivered or buffered; an error means both its upload and its buffering
  // failed. Never called twice at once.
  Status HandleLogFeeding(intake::LogFeeding feeding);

  // Uploads `points` (none: only sends buffered points). A failed upload
  // buffers them and succeeds unless buffering fails too; a successful one is
  // followed by one batch of buffered points, whose failure is only logged.
  Status SendGatewayDataToTarvoApi(const std::vector<IPoint>& points);

 private:
  // One feeding point for `feeding`, named from the substrate list and stamped
  // with the current time.
  std::vector<IPoint> prepareLogFeedingPoints(const intake::LogFeeding& feeding) const;
  // Sends one batch of buffered points and removes it from the buffer.
  Status flushBufferedPoints();
  // Buffers points whose upload failed with `upload_error`.
  Status persistPointsForRetry(const std::vector<IPoint>& points, const Error& upload_error);

  intake::SubstrateDeliveryStore* store_;
  net::HttpClient* http_;
  PointBuffer* buffer_;
  SystemPaths paths_;
};

// How long one live-data upload may take in all before it is given up and
// treated as a network failure (the PLC handshake of a feeding waits for it).
// It leaves room for the connection (30 s) and TLS (10 s) bounds and for
// sending a batch of 1000 points over a slow mobile link.
inline constexpr std::chrono::seconds kUploadTimeout{60};

// The process's client for every cloud request (substrate list and live-data
// upload), so that connections are pooled across feedings: connection bound
// 30 s, TLS bound 10 s, whole exchange kUploadTimeout unless a request sets
// its own (the substrate list request does).
net::HttpClient& CloudHttpClient();

}  // namespace fl::delivery

#endif  // FEEDING_LOGGER_DELIVERY_SUBSTRATE_DELIVERY_H_
