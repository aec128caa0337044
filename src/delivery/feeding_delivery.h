// The feeding handler: takes each feeding from a source and brings its point
// to the cloud.
//
// For every feeding the handler refreshes the substrate list (when on), names
// the substrate, builds the live-data point and uploads it. A feeding the
// PLC handshake keeps in its journal (feeding_journal.h) gets its substrate
// name kept there too, before the point is sent: handed on again, it is
// the same point, whatever the substrate list says by then. A point whose
// upload fails goes into the point buffer and the feeding still counts as
// handled. Everything is synchronous on the calling thread: the source answers
// the PLC only after the handler has returned. The points waiting in the
// buffer are sent by the backlog sender (backlog_sender.h) on a thread of its
// own, from the start on and after each new point that reaches the cloud, so
// a feeding never waits for the backlog.
//
// When the point buffer could not be opened, the handler runs without it: a
// point whose upload fails is lost and the feeding fails. It tries to open the
// buffer again before each feeding; once open, the backlog is sent as at
// start.
#ifndef FEEDING_LOGGER_DELIVERY_FEEDING_DELIVERY_H_
#define FEEDING_LOGGER_DELIVERY_FEEDING_DELIVERY_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/cloud_account.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/system_paths.h"
#include "common/time_text.h"
#include "delivery/backlog_sender.h"
#include "delivery/backoff_options.h"
#include "feeding/taken_feeding.h"
#include "net/http_client.h"
#include "point/data_point.h"
#include "store/buffer_slot.h"
#include "store/feeding_journal.h"

namespace fl::delivery {

// What the handler needs of the settings.
struct DeliveryOptions {
  CloudAccount cloud;
  std::string locale = "en";         // chooses the substrate title
  bool sync_substrate_list = false;  // refresh the list before each feeding
  SystemPaths paths;                 // where the substrate list file lives
  BackoffOptions backoff;            // between tries of the backlog
};

// Made and owned by the Service. Handle is called by one feeding source at a
// time (the handler is never run twice at once); Start and Stop by the owner.
class FeedingDelivery {
 public:
  // `feeding_http` carries the substrate list and each new point,
  // `backlog_http` the backlog's batches; `buffer` is the point buffer. None
  // is owned; all must outlive the delivery.
  FeedingDelivery(DeliveryOptions options, net::HttpClient* feeding_http,
                  net::HttpClient* backlog_http, store::BufferSlot* buffer,
                  DeliveryEvents events = {}, uint64_t seed = std::random_device{}());

  // Once per process: warns when the substrate list file is missing and
  // starts sending the backlog.
  void Start() LOCKS_EXCLUDED(mu_);

  // The handler for one feeding, whose point gets the time the feeding was
  // taken. Success means the point was delivered or buffered; an error means
  // both its upload and its buffering failed.
  Status Handle(const feeding::TakenFeeding& taken) LOCKS_EXCLUDED(mu_);

  BacklogFigures Backlog() const { return backlog_.Figures(); }

  // Stops the backlog thread (BacklogSender::Stop). Handle is not called after
  // this.
  void Stop(std::chrono::milliseconds patience, const std::function<void()>& hurry);

 private:
  // Opens the point buffer if it is not open; on success starts the backlog.
  void ReopenBuffer() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The substrate name of the feeding's point: the one it was first built
  // with, or a new one (kept in the journal when the journal holds the
  // feeding).
  std::string SubstrateOf(const feeding::TakenFeeding& taken) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Uploads the new points; a failed upload buffers them and succeeds unless
  // buffering fails too.
  Status Send(const std::vector<point::DataPoint>& points) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Buffers points whose upload failed with `upload_error`.
  Status BufferForRetry(const std::vector<point::DataPoint>& points, const Error& upload_error)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const DeliveryOptions options_;
  net::HttpClient* const http_;
  store::BufferSlot* const buffer_;
  const DeliveryEvents events_;
  BacklogSender backlog_;
  // The PLC handshake's journal in the same store.
  store::BufferFeedingJournal journal_;
  Mutex mu_;  // held for the whole of Start and Handle
};

// How long one live-data upload may take in all before it is given up and
// treated as a network failure (the PLC handshake of a feeding waits for it).
// It leaves room for the connection (30 s) and TLS (10 s) bounds and for
// sending a batch of 1000 points over a slow mobile link. The process's cloud
// client (substrate list and upload alike) is made with this bound.
inline constexpr std::chrono::seconds kUploadTimeout{60};

}  // namespace fl::delivery

#endif  // FEEDING_LOGGER_DELIVERY_FEEDING_DELIVERY_H_
