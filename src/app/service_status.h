// The one-line service status that systemd shows in `systemctl status`: the
// state of the PLC link, the last feeding and its answer, the last successful
// upload and the backlog of the point buffer (the points waiting, the time of
// the oldest, the next try, those the cloud refused alone; the points set
// aside, why, the oldest, their next try), for example
//
//   PLC connected; last feeding 2024/05/14 10:00:00 answered 30;
//   last upload 2024/05/14 10:00:01; 2 points waiting, the oldest of
//   2024/05/14 09:12:00, next try 2024/05/14 10:04:31, 1 refused by the
//   cloud; 3 points set aside (refused by the cloud: tarvo api returned
//   status 400 Bad Request), the oldest of 2024/05/13 08:00:00, tried again
//   2024/05/15 10:00:00
//
// (one line). The Service owns the one instance; the PLC link, the
// feeding handshake and the delivery handler update it from their own threads.
// Every update that changes the line hands the new line to the publisher.
#ifndef FEEDING_LOGGER_APP_SERVICE_STATUS_H_
#define FEEDING_LOGGER_APP_SERVICE_STATUS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "common/time_text.h"
#include "delivery/backlog_sender.h"

namespace fl::app {

// The service's answer to a request of `feeding-logger backlog --resend`
// (status_file.h): the request's number and what was put back, or the error.
struct ResendAnswer {
  int64_t request = 0;
  size_t put_back = 0;
  size_t left_aside = 0;  // entries that do not decode as points
  std::string error;      // empty on success

  bool operator==(const ResendAnswer &) const = default;
};

// What the status publishes: the line, the backlog's figures behind it and
// the last answer to a resend request.
struct StatusSnapshot {
  std::string line;
  std::optional<delivery::BacklogFigures> backlog;
  std::optional<ResendAnswer> resend;
};

class ServiceStatus {
 public:
  enum class PlcLink { kTestMode, kConnecting, kConnected, kReconnecting };

  // `publish` receives each new snapshot (a new line). It runs on the
  // updating thread while the status is locked, so snapshots arrive in the
  // order of the updates; it must not block and must not update the status.
  explicit ServiceStatus(PlcLink link, std::function<void(const StatusSnapshot &)> publish);

  void SetPlcLink(PlcLink link) LOCKS_EXCLUDED(mu_);
  // The PLC was refused (its certificate is not the trusted one): the line
  // becomes "PLC refused: <reason>" followed by the rest as usual.
  void RefusePlc(std::string reason) LOCKS_EXCLUDED(mu_);
  // A feeding was handled at `at`: `ok` when the point was delivered or
  // buffered (the PLC is answered 30), false when it was lost (answered 40);
  // `refused` when the PLC refused the answer's write, so that the line
  // does not claim an answer the PLC does not hold.
  void RecordFeeding(SystemTime at, bool ok, bool refused = false) LOCKS_EXCLUDED(mu_);
  // An upload of points to the cloud succeeded at `at`.
  void RecordUpload(SystemTime at) LOCKS_EXCLUDED(mu_);
  // The backlog of the point buffer (not shown until first set).
  void SetBacklog(const delivery::BacklogFigures &backlog) LOCKS_EXCLUDED(mu_);
  // A resend request was answered: published even when the line stays.
  void RecordResend(const ResendAnswer &answer) LOCKS_EXCLUDED(mu_);

  std::string Line() const LOCKS_EXCLUDED(mu_);

 private:
  struct Feeding {
    SystemTime at;
    bool ok;
    bool refused;
  };

  std::string LineLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Publishes the line if the update changed it, or when `always`.
  void PublishLocked(bool always = false) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::function<void(const StatusSnapshot &)> publish_;
  mutable Mutex mu_;
  PlcLink link_ GUARDED_BY(mu_);
  std::optional<std::string> refusal_ GUARDED_BY(mu_);
  std::optional<Feeding> feeding_ GUARDED_BY(mu_);
  std::optional<SystemTime> upload_ GUARDED_BY(mu_);
  std::optional<delivery::BacklogFigures> backlog_ GUARDED_BY(mu_);
  std::optional<ResendAnswer> resend_ GUARDED_BY(mu_);
  std::string published_ GUARDED_BY(mu_);
};

}  // namespace fl::app

#endif  // FEEDING_LOGGER_APP_SERVICE_STATUS_H_
