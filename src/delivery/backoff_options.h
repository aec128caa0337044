// The clock of the point buffer's backlog: the pauses between its tries and
// the bounds of what it waits for (backlog_sender.h says how each is used).
//
// The pause before the next try while the cloud does not take the backlog is
// a Backoff (common/backoff.h, BacklogBackoff below): near `first`, doubling
// after every try the cloud did not take up to `max`, each spread at random
// over ±20 % of its step. A success resets it.
#ifndef FEEDING_LOGGER_DELIVERY_BACKOFF_OPTIONS_H_
#define FEEDING_LOGGER_DELIVERY_BACKOFF_OPTIONS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/backoff.h"
#include "common/error.h"

namespace fl::delivery {

struct BackoffOptions {
  // The back-off of the tries the cloud does not take.
  std::chrono::milliseconds first{30'000};
  std::chrono::milliseconds max{300'000};
  // Between two refused requests while the cloud takes other points: the
  // search for the point it refuses sends at most a few requests a minute.
  std::chrono::milliseconds pace{20'000};
  // The longest pause between the tries of a point the cloud refused alone.
  std::chrono::milliseconds refused_point_max{900'000};
  // A point is set aside once the cloud has refused it alone at least
  // `refusals_to_set_aside` times over at least `refusal_lasts` (each pause
  // between two of those refusals counting for at most twice
  // refused_point_max), while it took other points.
  std::chrono::milliseconds refusal_lasts{3'600'000};
  int refusals_to_set_aside = 5;
  // How often the points set aside are tried again on their own.
  std::chrono::milliseconds set_aside_retry{86'400'000};
  // A batch made smaller because the way to the cloud did not carry it
  // (upload.h: kUnavailable) stays that small for this long before it may
  // grow again.
  std::chrono::milliseconds regrow_after{300'000};
  // The bound of one backlog request (connection, TLS, body and answer);
  // unset: the HttpClient's own total bound.
  std::optional<std::chrono::milliseconds> upload_timeout;
};

// The default options with every duration multiplied by the optional
// setting backlog_time_scale, `scale_text`: a decimal number from 0.001 to 1
// (empty: 1), the bound of one backlog request (kUploadTimeout) included,
// though not below 1 s. For tests and demonstrations: the backlog then lives
// through an hour of refusals in seconds. Error: "backlog_time_scale:
// '<text>' is not a number from 0.001 to 1".
Result<BackoffOptions> BackoffFromTimeScale(std::string_view scale_text);

// The spread of the backlog's pauses.
inline constexpr double kBacklogJitter = 0.2;

// The back-off of the backlog's tries, from `options`.
inline Backoff BacklogBackoff(const BackoffOptions& options, uint64_t seed) {
  return Backoff(options.first, options.max, kBacklogJitter, seed);
}

}  // namespace fl::delivery

#endif  // FEEDING_LOGGER_DELIVERY_BACKOFF_OPTIONS_H_
