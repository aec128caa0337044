// The feeding handler: takes each feeding from a source and brings its point
// to the cloud.
//
// For every feeding the handler refreshes the substrate list (when on), names
// the substrate, builds the live-data point and uploads it. A point whose
// upload fails goes into the point buffer and the feeding still counts as
// handled; after a successful upload one batch of buffered points (at most
// 1000) is sent and removed. Everything is synchronous on the calling task:
// the source answers the PLC only after the handler has returned.
#ifndef FEEDING_LOGGER_DELIVERY_FEEDING_DELIVERY_H_
#define FEEDING_LOGGER_DELIVERY_FEEDING_DELIVERY_H_

#include <chrono>
#include <string>
#include <vector>

#include "common/cloud_account.h"
#include "common/error.h"
#include "common/system_paths.h"
#include "delivery/data_point.h"
#include "delivery/point_buffer.h"
#include "feeding/log_feeding.h"
#include "net/http_client.h"

namespace fl::delivery {

// What the handler needs of the settings.
struct DeliveryOptions {
  CloudAccount cloud;
  std::string locale = "en";         // chooses the substrate title
  bool sync_substrate_list = false;  // refresh the list before each feeding
  SystemPaths paths;                 // where the substrate list file lives
};

// Made and owned by the process entry. Start runs first, on one task; Handle
// then runs on the source's task, never twice at once.
class FeedingDelivery {
 public:
  // `http` and `buffer` are not owned and must outlive the handler.
  FeedingDelivery(DeliveryOptions options, net::HttpClient* http, PointBuffer* buffer);

  // Once per process, before the first feeding: warns when the substrate list
  // file is missing and sends one batch of buffered points.
  void Start();

  // The handler for one feeding. Success means the point was delivered or
  // buffered; an error means both its upload and its buffering failed.
  Status Handle(const feeding::LogFeeding& feeding);

  // Uploads `points` (none: only sends buffered points). A failed upload
  // buffers them and succeeds unless buffering fails too; a successful one is
  // followed by one batch of buffered points, whose failure is only logged.
  Status Send(const std::vector<DataPoint>& points);

 private:
  // Sends one batch of buffered points and removes it from the buffer.
  Status FlushBuffered();
  // Buffers points whose upload failed with `upload_error`.
  Status BufferForRetry(const std::vector<DataPoint>& points, const Error& upload_error);

  const DeliveryOptions options_;
  net::HttpClient* const http_;
  PointBuffer* const buffer_;
};

// How long one live-data upload may take in all before it is given up and
// treated as a network failure (the PLC handshake of a feeding waits for it).
// It leaves room for the connection (30 s) and TLS (10 s) bounds and for
// sending a batch of 1000 points over a slow mobile link. The process's cloud
// client (substrate list and upload alike) is made with this bound.
inline constexpr std::chrono::seconds kUploadTimeout{60};

}  // namespace fl::delivery

#endif  // FEEDING_LOGGER_DELIVERY_FEEDING_DELIVERY_H_
