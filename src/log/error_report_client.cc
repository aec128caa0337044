/*
 * Posts queued error events from one background thread. Capture appends under mu_, Run takes the
 * oldest event and calls Send with the lock released, and Send files the outcome under one
 * counter. A single condition variable wakes the sender for work or a stop, and Flush when an
 * event is done.
 */
#include "log/error_report_client.h"

#include <random>

namespace fl::log {

Result<std::unique_ptr<ErrorReportClient>> ErrorReportClient::Create(ErrorReportOptions options) {
  FL_ASSIGN_OR_RETURN(Dsn dsn, ParseDsn(options.dsn));
  return std::unique_ptr<ErrorReportClient>(
      new ErrorReportClient(std::move(options), std::move(dsn)));
}

ErrorReportClient::ErrorReportClient(ErrorReportOptions options, Dsn dsn)
    : options_(std::move(options)), dsn_(std::move(dsn)), http_(options_.http) {
  sender_.Start("error-reports", [this] { Run(); });
}

ErrorReportClient::~ErrorReportClient() { Stop(); }

void ErrorReportClient::Stop() {
  {
    MutexLock lock(&mu_);
    stop_ = true;
  }
  // Comes after stop_ is set, so a sender whose exchange is cut short finds the flag and takes no
  // further event.
  http_.Cancel();
  cv_.SignalAll();
  sender_.Join();
}

void ErrorReportClient::Capture(ErrorEvent event) {
  {
    MutexLock lock(&mu_);
    if (stop_) return;
    // The newcomer is dropped and older events stay. The event being sent has already left the
    // queue and takes no slot.
    if (queue_.size() >= options_.queue_capacity) {
      ++stats_.dropped_queue_full;
      return;
    }
    queue_.push_back(std::move(event));
  }
  cv_.SignalAll();
}

bool ErrorReportClient::Flush(std::chrono::milliseconds timeout) {
  MutexLock lock(&mu_);
  return cv_.WaitFor(&mu_, timeout, [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return queue_.empty() && !in_flight_;
  });
}

ErrorReportClient::Stats ErrorReportClient::stats() const {
  MutexLock lock(&mu_);
  return stats_;
}

void ErrorReportClient::Run() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  std::mt19937_64 random(seed);
  MutexLock lock(&mu_);
  while (true) {
    cv_.Wait(&mu_, [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop_ || !queue_.empty(); });
    if (stop_) return;
    ErrorEvent event = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the pop, so Flush cannot see an empty queue while this event is
    // still unsent.
    in_flight_ = true;
    mu_.Unlock();
    std::string event_id = EventId(random(), random());
    Send(event, event_id);
    mu_.Lock();
    in_flight_ = false;
    cv_.SignalAll();
  }
}

void ErrorReportClient::Send(const ErrorEvent& event, const std::string& event_id) {
  SystemTime now = options_.clock();
  auto count = [this](uint64_t Stats::*counter) {
    // Takes mu_ itself, which is why Run must release it before calling Send.
    MutexLock lock(&mu_);
    ++(stats_.*counter);
  };
  if (limits_.IsLimited("error", now)) return count(&Stats::dropped_rate_limited);

  net::HttpRequest request;
  request.method = "POST";
  request.url = dsn_.EnvelopeUrl();
  request.headers = {{"Content-Type", "application/x-sentry-envelope"},
                     {"X-Sentry-Auth", dsn_.AuthHeader()}};
  request.body = EncodeEnvelope(event, options_.context, event_id, now);
  Result<net::HttpResponse> response = http_.Do(request);
  if (!response.ok()) return count(&Stats::failed);
  // Runs before the status checks, so limits are updated from every response, whatever its status.
  limits_.Update(*response, options_.clock());
  if (response->status_code == 429) return count(&Stats::dropped_rate_limited);
  // Integer division: 204 gives 2 and counts as sent, 503 gives 5 and counts as failed.
  if (response->status_code / 100 != 2) return count(&Stats::failed);
  count(&Stats::sent);
}

}  // namespace fl::log
