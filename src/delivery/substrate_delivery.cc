#include "delivery/substrate_delivery.h"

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

net::HttpClient& CloudHttpClient() {
  // Never destroyed: the delivery handler may run until the process ends.
  static net::HttpClient* client = [] {
    net::HttpClientOptions options;
    options.total_timeout = kUploadTimeout;
    return new net::HttpClient(options);
  }();
  return *client;
}

SubstrateDelivery::SubstrateDelivery(intake::SubstrateDeliveryStore* store)
    : SubstrateDelivery(store, &CloudHttpClient(), ProcessPointBuffer(), SystemPaths{}) {}

SubstrateDelivery::SubstrateDelivery(intake::SubstrateDeliveryStore* store, net::HttpClient* http,
                                     PointBuffer* buffer, SystemPaths paths)
    : store_(store), http_(http), buffer_(buffer), paths_(std::move(paths)) {
  if (buffer_ == nullptr) std::abort();  // InitDB has not run: a start-up order fault
}

void SubstrateDelivery::InitSubstrateDeliveryTarvoApi() {
  log::Log().Info("Starting SubstrateDeliveryTarvoApi...");
  catalogue::warnIfSubstrateListMissing(paths_);
  Status sent = SendGatewayDataToTarvoApi({});
  if (!sent.ok()) log::Log().Info(StrCat("Error sending queued points to Tarvo-API: ", sent.message()));
  store_->WatchLogFeeding([this](intake::LogFeeding feeding) { return HandleLogFeeding(std::move(feeding)); });
}

Status SubstrateDelivery::HandleLogFeeding(intake::LogFeeding feeding) {
  if (!catalogue::syncSubstrateList(*http_, paths_).ok()) {
    log::Log().Warn("Error while syncing substrate list");
  }
  const std::string substrate = catalogue::MatchSubstrateList(feeding.MaterialId, paths_);
  log::Log().Info(StrCat("Feeding: ", feeding.Amount, " ", substrate));
  const std::vector<IPoint> points = prepareLogFeedingPoints(feeding);
  log::Log().Info(StrCat("Point: ", PointsText(points)));
  Status sent = SendGatewayDataToTarvoApi(points);
  if (!sent.ok()) {
    log::Log().Info(StrCat("Error sending feeding point to Tarvo-API: ", sent.message()));
    return sent;
  }
  return OkStatus();
}

Status SubstrateDelivery::SendGatewayDataToTarvoApi(const std::vector<IPoint>& points) {
  log::Log().Info(StrCat("Sending data to Tarvo-API..., ", points.size(), " points"));
  if (points.empty()) return flushBufferedPoints();
  Status uploaded = postPoints(*http_, points);
  if (!uploaded.ok()) return persistPointsForRetry(points, uploaded.error());
  Status flushed = flushBufferedPoints();
  if (!flushed.ok()) log::Log().Info(StrCat("Error sending buffered points to Tarvo-API: ", flushed.message()));
  return OkStatus();
}

std::vector<IPoint> SubstrateDelivery::prepareLogFeedingPoints(const intake::LogFeeding& feeding) const {
  std::string substrate = catalogue::MatchSubstrateList(feeding.MaterialId, paths_);
  return {FeedingPoint(feeding, std::move(substrate), std::chrono::system_clock::now())};
}

Status SubstrateDelivery::flushBufferedPoints() {
  BufferedBatch batch = buffer_->GetExistingPoints();
  if (batch.points.empty()) return OkStatus();
  log::Log().Info(StrCat("Sending buffered data to Tarvo-API..., ", batch.points.size(), " points"));
  FL_RETURN_IF_ERROR(postPoints(*http_, batch.points));
  Status deleted = buffer_->DeleteExistingPoints(batch);
  if (!deleted.ok()) return Error::Wrap("failed to delete buffered points after successful send: ", deleted.error());
  return OkStatus();
}

Status SubstrateDelivery::persistPointsForRetry(const std::vector<IPoint>& points, const Error& upload_error) {
  if (points.empty()) return upload_error;
  Status saved = buffer_->SavePoints(points);
  if (!saved.ok()) return Error::Wrap("failed to persist points for retry: ", saved.error());
  return OkStatus();
}

}  // namespace fl::delivery
