#include "delivery/feeding_delivery.h"

#include <cstdlib>
#include <utility>

#include "catalogue/naming.h"
#include "catalogue/sync.h"
#include "common/strings.h"
#include "delivery/upload.h"
#include "log/logger.h"
#include "point/feeding_point.h"
#include "point/point_text.h"

namespace fl::delivery {

FeedingDelivery::FeedingDelivery(DeliveryOptions options, net::HttpClient* feeding_http,
                                 net::HttpClient* backlog_http, store::BufferSlot* buffer,
                                 DeliveryEvents events, uint64_t seed)
    : options_(std::move(options)),
      http_(feeding_http),
      buffer_(buffer),
      events_(std::move(events)),
      backlog_(options_.cloud, backlog_http, buffer, options_.backoff, events_, seed),
      journal_(buffer) {
  if (http_ == nullptr || backlog_http == nullptr || buffer_ == nullptr) {
    std::abort();  // a start-up order fault
  }
}

void FeedingDelivery::Start() {
  MutexLock lock(&mu_);
  log::Log().Info("Starting SubstrateDeliveryTarvoApi...");
  catalogue::WarnIfSubstrateListMissing(options_.paths);
  log::Log().Info("Sending data to Tarvo-API..., 0 points");
  backlog_.Start();
}

void FeedingDelivery::Stop(std::chrono::milliseconds patience, const std::function<void()>& hurry) {
  backlog_.Stop(patience, hurry);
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
  backlog_.Start();
}

Status FeedingDelivery::Handle(const feeding::TakenFeeding& taken) {
  const feeding::LogFeeding& feeding = taken.feeding;
  MutexLock lock(&mu_);
  ReopenBuffer();
  std::string substrate = SubstrateOf(taken);
  log::Log().Info(StrCat("Feeding: ", feeding.amount, " ", substrate));
  const std::vector<point::DataPoint> points = {
      point::FeedingPoint(feeding, std::move(substrate), taken.taken_at)};
  log::Log().Info(StrCat("Point: ", point::PointsText(points)));
  Status sent = Send(points);
  if (!sent.ok()) {
    log::Log().Info(StrCat("Error sending feeding point to Tarvo-API: ", sent.message()));
    return sent;
  }
  return OkStatus();
}

std::string FeedingDelivery::SubstrateOf(const feeding::TakenFeeding& taken) {
  // A feeding handed on again: the name its point was first built with.
  if (!taken.substrate_name.empty()) return taken.substrate_name;
  std::optional<feeding::TakenFeeding> kept;
  if (Result<std::optional<feeding::TakenFeeding>> found = journal_.Kept(); found.ok()) {
    if (*found && (*found)->SameTaking(taken)) kept = **found;
  }
  if (kept && !kept->substrate_name.empty()) return kept->substrate_name;

  if (options_.sync_substrate_list &&
      !catalogue::SyncSubstrateList(*http_, options_.cloud, options_.paths).ok()) {
    log::Log().Warn("Error while syncing substrate list");
  }
  std::string substrate =
      catalogue::SubstrateName(taken.feeding.material_id, options_.locale, options_.paths);
  if (kept) {
    // Kept before the point leaves, so that a send again after a crash is
    // the same point whatever the substrate list says by then.
    kept->substrate_name = substrate;
    if (Status named = journal_.Keep(*kept); !named.ok()) {
      log::Log().Warn("Error keeping the substrate name of the taken feeding: " + named.message());
    }
  }
  return substrate;
}

Status FeedingDelivery::Send(const std::vector<point::DataPoint>& points) {
  log::Log().Info(StrCat("Sending data to Tarvo-API..., ", points.size(), " points"));
  // A feeding handed on again after a restart may find its point waiting in
  // the buffer already: the backlog sends it from there, never two at once.
  store::PointBuffer* buffer = buffer_->buffer();
  if (buffer != nullptr && points.size() == 1 && buffer->HoldsPoint(points[0])) {
    log::Log().Info("The point waits in the point buffer already and is sent from there");
    return OkStatus();
  }
  Status uploaded = UploadPoints(*http_, options_.cloud, points);
  if (!uploaded.ok()) return BufferForRetry(points, uploaded.error());
  if (events_.on_upload) events_.on_upload(std::chrono::system_clock::now());
  backlog_.CloudTookPoints();
  return OkStatus();
}

Status FeedingDelivery::BufferForRetry(const std::vector<point::DataPoint>& points,
                                       const Error& upload_error) {
  if (points.empty()) return upload_error;
  store::PointBuffer* buffer = buffer_->buffer();
  if (buffer == nullptr) {
    return Error::Wrap("failed to persist points for retry: ",
                       Error(StrCat("point buffer ", buffer_->dir(), " is not open")));
  }
  Status saved = buffer->SavePoints(points);
  if (!saved.ok()) return Error::Wrap("failed to persist points for retry: ", saved.error());
  backlog_.PointsBuffered(points);
  return OkStatus();
}

}  // namespace fl::delivery
