// The feeding handler: takes each feeding from a source and brings its point
// to the cloud.
//
// For every feeding the handler refreshes the substrate list (when on), names
// the substrate, builds the live-data point and uploads it. A point whose
// upload fails goes into the point buffer and the feeding still counts as
// handled; after a successful upload one batch of buffered points (at most
// 1000) is sent and removed. Everything is synchronous on the calling task:
// the source answers the PLC only after the handler has returned.
//
// When the point buffer could not be opened, the handler runs without it: a
// point whose upload fails is lost and the feeding fails. It tries to open the
// buffer again before each feeding; once open, the start-up send runs and the
// handler works as above.
#ifndef FEEDING_LOGGER_DELIVERY_FEEDING_DELIVERY_H_
#define FEEDING_LOGGER_DELIVERY_FEEDING_DELIVERY_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/cloud_account.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/system_paths.h"
#include "common/time_text.h"
#include "delivery/buffer_slot.h"
#include "delivery/data_point.h"
#include "feeding/taken_feeding.h"
#include "net/http_client.h"

namespace fl::delivery {

// What the handler needs of the settings.
struct DeliveryOptions {
  CloudAccount cloud;
  std::string locale = "en";         // chooses the substrate title
  bool sync_substrate_list = false;  // refresh the list before each feeding
  SystemPaths paths;                 // where the substrate list file lives
};

// What the handler reports as it goes, for the service status. Each callback
// may be empty; they run on the delivering task and must not block.
struct DeliveryEvents {
  // Points reached the cloud at this time.
  std::function<void(SystemTime)> on_upload;
  // The point buffer holds this many points (after each send, while open).
  std::function<void(size_t)> on_points_waiting;
};

// Made and owned by the Service. Start and Handle may be called from
// different tasks; they are serialised, so the cloud and the point buffer see
// one delivery at a time, and a feeding that arrives during the start-up send
// waits for it.
class FeedingDelivery {
 public:
  // `http` and `buffer` are not owned and must outlive the handler.
  FeedingDelivery(DeliveryOptions options, net::HttpClient* http, BufferSlot* buffer,
                  DeliveryEvents events = {});

  // Once per process: warns when the substrate list file is missing and sends
  // one batch of buffered points.
  void Start() LOCKS_EXCLUDED(mu_);

  // The handler for one feeding, whose point gets the time the feeding was
  // taken. Success means the point was delivered or buffered; an error means
  // both its upload and its buffering failed.
  Status Handle(const feeding::TakenFeeding& taken) LOCKS_EXCLUDED(mu_);

  // Uploads `points` (none: only sends buffered points). A failed upload
  // buffers them and succeeds unless buffering fails too; a successful one is
  // followed by one batch of buffered points, whose failure is only logged.
  Status Send(const std::vector<DataPoint>& points) LOCKS_EXCLUDED(mu_);

 private:
  // Send, with mu_ held.
  Status SendLocked(const std::vector<DataPoint>& points) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The start-up send.
  void SendBufferedAtStart() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Opens the point buffer if it is not open; on success runs the start-up
  // send.
  void ReopenBuffer() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // UploadPoints, reporting success to the events.
  Status Upload(const std::vector<DataPoint>& points) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Sends one batch of buffered points and removes it from the buffer.
  Status FlushBuffered() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Buffers points whose upload failed with `upload_error`.
  Status BufferForRetry(const std::vector<DataPoint>& points, const Error& upload_error)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const DeliveryOptions options_;
  net::HttpClient* const http_;
  BufferSlot* const buffer_;
  const DeliveryEvents events_;
  Mutex mu_;  // held for the whole of Start, Handle and Send
};

// How long one live-data upload may take in all before it is given up and
// treated as a network failure (the PLC handshake of a feeding waits for it).
// It leaves room for the connection (30 s) and TLS (10 s) bounds and for
// sending a batch of 1000 points over a slow mobile link. The process's cloud
// client (substrate list and upload alike) is made with this bound.
inline constexpr std::chrono::seconds kUploadTimeout{60};

}  // namespace fl::delivery

#endif  // FEEDING_LOGGER_DELIVERY_FEEDING_DELIVERY_H_
