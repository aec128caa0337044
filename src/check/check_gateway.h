// Commissioning checks of the gateway itself, changing nothing on it:
//
//   "point buffer"   the buffer directory: points waiting and the oldest
//                    point's age, as the running service publishes them or
//                    else read from a temporary copy of the store
//                    (check_point_buffer.h); free disk space
//   "log directory"  where the service would write its log, and that it can
//   "error reports"  the error-report address (sentry_dsn) parses; its keys
//                    are not shown
#ifndef FEEDING_LOGGER_CHECK_CHECK_GATEWAY_H_
#define FEEDING_LOGGER_CHECK_CHECK_GATEWAY_H_

#include <cstdint>
#include <string>

#include "check/check_report.h"
#include "common/system_paths.h"

namespace fl::check {

struct GatewayCheckOptions {
  std::string buffer_dir;  // delivery::StoragePath()
  SystemPaths paths;       // the log directory
  std::string sentry_dsn;  // secret: never shown
  // Less free space under the buffer fails the check.
  uint64_t min_free_bytes = 64ull << 20;
};

void CheckGateway(const GatewayCheckOptions& options, CheckReport* report);

}  // namespace fl::check

#endif  // FEEDING_LOGGER_CHECK_CHECK_GATEWAY_H_
