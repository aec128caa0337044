/*
 * Turns the time-scale text into the backlog's durations: the text is trimmed, parsed as a whole
 * and range-checked before any duration is shrunk.
 */
#include "delivery/backoff_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "common/strings.h"
#include "delivery/feeding_delivery.h"

namespace fl::delivery {
namespace {

constexpr double kLeastScale = 0.001;
constexpr std::chrono::milliseconds kLeastUploadTimeout{1000};

std::chrono::milliseconds Scaled(std::chrono::milliseconds d, double scale) {
  // Rounds to the nearest millisecond but never down to zero: 20000 ms at 0.001 gives 20 ms.
  return std::chrono::milliseconds(
      std::max<int64_t>(1, std::llround(static_cast<double>(d.count()) * scale)));
}

}  // namespace

Result<BackoffOptions> BackoffFromTimeScale(std::string_view scale_text) {
  const std::string text(Trim(scale_text));
  BackoffOptions options;
  if (text.empty()) return options;
  double scale = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), scale);
  // Trailing characters, as in "0.5x", fail the end check. NaN would pass both range comparisons,
  // so isfinite has to catch it.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(scale) ||
      scale < kLeastScale || scale > 1) {
    return Error(StrCat("backlog_time_scale: '", text, "' is not a number from 0.001 to 1"));
  }
  // Leaves upload_timeout unset, just as empty text does.
  if (scale == 1) return options;
  for (std::chrono::milliseconds* d :
       {&options.first, &options.max, &options.pace, &options.refused_point_max,
        &options.refusal_lasts, &options.set_aside_retry, &options.regrow_after}) {
    *d = Scaled(*d, scale);
  }
  // At 0.01 the 60 s bound becomes 600 ms and is raised to 1000 ms.
  options.upload_timeout = std::max<std::chrono::milliseconds>(
      Scaled(std::chrono::duration_cast<std::chrono::milliseconds>(kUploadTimeout), scale),
      kLeastUploadTimeout);
  return options;
}

}  // namespace fl::delivery
