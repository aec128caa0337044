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

FeedingDelivery::FeedingDelivery(DeliveryOptions options, net::HttpClient* http,
                                 PointBuffer* buffer)
    : options_(std::move(options)), http_(http), buffer_(buffer) {
  if (http_ == nullptr || buffer_ == nullptr) std::abort();  // a start-up order fault
}

void FeedingDelivery::Start() {
  log::Log().Info("Starting SubstrateDeliveryTarvoApi...");
  catalogue::WarnIfSubstrateListMissing(options_.paths);
  Status sent = Send({});
  if (!sent.ok()) {
    log::Log().Info(StrCat("Error sending queued points to Tarvo-API: ", sent.message()));
  }
}

Status FeedingDelivery::Handle(const feeding::LogFeeding& feeding) {
  if (options_.sync_substrate_list &&
      !catalogue::SyncSubstrateList(*http_, options_.cloud, options_.paths).ok()) {
    log::Log().Warn("Error while syncing substrate list");
  }
  std::string substrate =
      catalogue::SubstrateName(feeding.material_id, options_.locale, options_.paths);
  log::Log().Info(StrCat("Feeding: ", feeding.amount, " ", substrate));
  const std::vector<DataPoint> points = {
      FeedingPoint(feeding, std::move(substrate), std::chrono::system_clock::now())};
  log::Log().Info(StrCat("Point: ", PointsText(points)));
  Status sent = Send(points);
  if (!sent.ok()) {
    log::Log().Info(StrCat("Error sending feeding point to Tarvo-API: ", sent.message()));
    return sent;
  }
  return OkStatus();
}

Status FeedingDelivery::Send(const std::vector<DataPoint>& points) {
  log::Log().Info(StrCat("Sending data to Tarvo-API..., ", points.size(), " points"));
  if (points.empty()) return FlushBuffered();
  Status uploaded = UploadPoints(*http_, options_.cloud, points);
  if (!uploaded.ok()) return BufferForRetry(points, uploaded.error());
  Status flushed = FlushBuffered();
  if (!flushed.ok()) {
    log::Log().Info(StrCat("Error sending buffered points to Tarvo-API: ", flushed.message()));
  }
  return OkStatus();
}

Status FeedingDelivery::FlushBuffered() {
  BufferedBatch batch = buffer_->GetExistingPoints();
  if (batch.points.empty()) return OkStatus();
  log::Log().Info(
      StrCat("Sending buffered data to Tarvo-API..., ", batch.points.size(), " points"));
  FL_RETURN_IF_ERROR(UploadPoints(*http_, options_.cloud, batch.points));
  Status deleted = buffer_->DeleteExistingPoints(batch);
  if (!deleted.ok()) {
    return Error::Wrap("failed to delete buffered points after successful send: ", deleted.error());
  }
  return OkStatus();
}

Status FeedingDelivery::BufferForRetry(const std::vector<DataPoint>& points,
                                       const Error& upload_error) {
  if (points.empty()) return upload_error;
  Status saved = buffer_->SavePoints(points);
  if (!saved.ok()) return Error::Wrap("failed to persist points for retry: ", saved.error());
  return OkStatus();
}

}  // namespace fl::delivery
