#include "delivery/feeding_delivery.h"

#include <cstdlib>
#include <utility>

#include "catalogue/naming.h"
#include "catalogue/sync.h"
#include "common/strings.h"
#include "delivery/feeding_point.h"
#include "delivery/point_text.h"
#include "delivery/upload.h"
#include "log/logger.h"

namespace fl::delivery {

FeedingDelivery::FeedingDelivery(DeliveryOptions options, net::HttpClient* http, BufferSlot* buffer,
                                 DeliveryEvents events)
    : options_(std::move(options)), http_(http), buffer_(buffer), events_(std::move(events)) {
  if (http_ == nullptr || buffer_ == nullptr) std::abort();  // a start-up order fault
}

void FeedingDelivery::Start() {
  MutexLock lock(&mu_);
  log::Log().Info("Starting SubstrateDeliveryTarvoApi...");
  catalogue::WarnIfSubstrateListMissing(options_.paths);
  SendBufferedAtStart();
}

void FeedingDelivery::SendBufferedAtStart() {
  Status sent = SendLocked({});
  if (!sent.ok()) {
    log::Log().Info(StrCat("Error sending queued points to Tarvo-API: ", sent.message()));
  }
}

void FeedingDelivery::ReopenBuffer() {
  if (buffer_->buffer() != nullptr) return;
  Status opened = buffer_->Open();
  if (!opened.ok()) {
    log::Log().Info(
        StrCat("Point buffer ", buffer_->dir(), " still cannot be opened: ", opened.message()));
    return;
  }
  log::Log().Info(StrCat("Point buffer ", buffer_->dir(), " opened"));
  SendBufferedAtStart();
}

Status FeedingDelivery::Handle(const feeding::TakenFeeding& taken) {
  const feeding::LogFeeding& feeding = taken.feeding;
  MutexLock lock(&mu_);
  ReopenBuffer();
  if (options_.sync_substrate_list &&
      !catalogue::SyncSubstrateList(*http_, options_.cloud, options_.paths).ok()) {
    log::Log().Warn("Error while syncing substrate list");
  }
  std::string substrate =
      catalogue::SubstrateName(feeding.material_id, options_.locale, options_.paths);
  log::Log().Info(StrCat("Feeding: ", feeding.amount, " ", substrate));
  const std::vector<DataPoint> points = {
      FeedingPoint(feeding, std::move(substrate), taken.taken_at)};
  log::Log().Info(StrCat("Point: ", PointsText(points)));
  Status sent = SendLocked(points);
  if (!sent.ok()) {
    log::Log().Info(StrCat("Error sending feeding point to Tarvo-API: ", sent.message()));
    return sent;
  }
  return OkStatus();
}

Status FeedingDelivery::Send(const std::vector<DataPoint>& points) {
  MutexLock lock(&mu_);
  return SendLocked(points);
}

Status FeedingDelivery::SendLocked(const std::vector<DataPoint>& points) {
  log::Log().Info(StrCat("Sending data to Tarvo-API..., ", points.size(), " points"));
  Status sent = OkStatus();
  if (points.empty()) {
    sent = FlushBuffered();
  } else if (Status uploaded = Upload(points); !uploaded.ok()) {
    sent = BufferForRetry(points, uploaded.error());
  } else if (Status flushed = FlushBuffered(); !flushed.ok()) {
    log::Log().Info(StrCat("Error sending buffered points to Tarvo-API: ", flushed.message()));
  }
  PointBuffer* buffer = buffer_->buffer();
  if (buffer != nullptr && events_.on_points_waiting) {
    events_.on_points_waiting(buffer->CountPoints());
  }
  return sent;
}

Status FeedingDelivery::Upload(const std::vector<DataPoint>& points) {
  FL_RETURN_IF_ERROR(UploadPoints(*http_, options_.cloud, points));
  if (events_.on_upload) events_.on_upload(std::chrono::system_clock::now());
  return OkStatus();
}

Status FeedingDelivery::FlushBuffered() {
  PointBuffer* buffer = buffer_->buffer();
  if (buffer == nullptr) return OkStatus();
  BufferedBatch batch = buffer->GetExistingPoints();
  if (batch.points.empty()) return OkStatus();
  log::Log().Info(
      StrCat("Sending buffered data to Tarvo-API..., ", batch.points.size(), " points"));
  FL_RETURN_IF_ERROR(Upload(batch.points));
  Status deleted = buffer->DeleteExistingPoints(batch);
  if (!deleted.ok()) {
    return Error::Wrap("failed to delete buffered points after successful send: ", deleted.error());
  }
  return OkStatus();
}

Status FeedingDelivery::BufferForRetry(const std::vector<DataPoint>& points,
                                       const Error& upload_error) {
  if (points.empty()) return upload_error;
  PointBuffer* buffer = buffer_->buffer();
  if (buffer == nullptr) {
    return Error::Wrap("failed to persist points for retry: ",
                       Error(StrCat("point buffer ", buffer_->dir(), " is not open")));
  }
  Status saved = buffer->SavePoints(points);
  if (!saved.ok()) return Error::Wrap("failed to persist points for retry: ", saved.error());
  return OkStatus();
}

}  // namespace fl::delivery
