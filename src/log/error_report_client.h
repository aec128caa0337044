// The client of the remote error collector named by the `sentry_dsn` setting.
//
// Capture() puts one event into a bounded queue and returns at once; a sender
// thread of the client's own posts the events one by one, each as an envelope
// to the DSN's envelope endpoint with the X-Sentry-Auth header, so the logging
// thread never waits for the network. Every event is sent (no sampling); the
// client starts no traces and adds no stack traces and no personal data.
//
// Nothing is retried: an event is lost, and counted, when the queue is full,
// while the collector's rate limit for events lasts (log/rate_limits.h), or
// when its exchange fails. The client never logs: its failures would come back
// to it through the error-report hook.
#ifndef FEEDING_LOGGER_LOG_ERROR_REPORT_CLIENT_H_
#define FEEDING_LOGGER_LOG_ERROR_REPORT_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/mutex.h"
#include "common/named_thread.h"
#include "common/time_text.h"
#include "log/dsn.h"
#include "log/error_event.h"
#include "log/rate_limits.h"
#include "net/http_client.h"

namespace fl::log {

struct ErrorReportOptions {
  std::string dsn;       // must not be empty
  EventContext context;  // tags, server name, release, environment
  size_t queue_capacity = 30;
  net::HttpClientOptions http{.connect_timeout = std::chrono::seconds(10),
                              .tls_timeout = std::chrono::seconds(10),
                              .total_timeout = std::chrono::seconds(30)};
  // Time of rate-limit windows and of `sent_at`.
  std::function<SystemTime()> clock = [] { return std::chrono::system_clock::now(); };
};

class ErrorReportClient {
 public:
  // Parses the DSN and starts the sender thread; fails on an unusable DSN.
  static Result<std::unique_ptr<ErrorReportClient>> Create(ErrorReportOptions options);

  // Stop().
  ~ErrorReportClient();
  ErrorReportClient(const ErrorReportClient&) = delete;
  ErrorReportClient& operator=(const ErrorReportClient&) = delete;

  // Queues the event, or drops it when the queue is full. Never blocks on the
  // network; any thread may call it.
  void Capture(ErrorEvent event) LOCKS_EXCLUDED(mu_);

  // Waits until the queue is empty and no exchange is in flight, at most
  // `timeout`; true if that happened in time.
  bool Flush(std::chrono::milliseconds timeout) LOCKS_EXCLUDED(mu_);

  // Cuts the exchange in flight short (within about a second), drops the
  // queued events and joins the sender thread; later events are dropped. For
  // the owner, on one thread at a time; Flush first to send what is queued.
  void Stop() LOCKS_EXCLUDED(mu_);

  struct Stats {
    uint64_t sent = 0;  // accepted by the collector (2xx)
    uint64_t dropped_queue_full = 0;
    uint64_t dropped_rate_limited = 0;  // not sent, or answered 429
    uint64_t failed = 0;                // no answer, or another error status
  };
  Stats stats() const LOCKS_EXCLUDED(mu_);

 private:
  ErrorReportClient(ErrorReportOptions options, Dsn dsn);
  void Run() LOCKS_EXCLUDED(mu_);
  void Send(const ErrorEvent& event, const std::string& event_id) LOCKS_EXCLUDED(mu_);

  const ErrorReportOptions options_;
  const Dsn dsn_;
  net::HttpClient http_;
  RateLimits limits_;  // sender thread only

  mutable Mutex mu_;
  CondVar cv_;
  std::deque<ErrorEvent> queue_ GUARDED_BY(mu_);
  bool in_flight_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  Stats stats_ GUARDED_BY(mu_);
  NamedThread sender_;  // "error-reports": started last, joined first
};

}  // namespace fl::log

#endif  // FEEDING_LOGGER_LOG_ERROR_REPORT_CLIENT_H_
