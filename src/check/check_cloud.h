// Commissioning checks of the cloud API, with the substrate-list request,
// which changes nothing at the cloud (no point is posted):
//
//   "cloud connection"   the base URL resolves, connects and (https) its
//                        certificate verifies: an answer arrived
//   "cloud credentials"  the client id and token are accepted: 200; 401 or
//                        403 "token or client id refused"; other answers
//                        explained
//
// The token appears in no line.
#ifndef FEEDING_LOGGER_CHECK_CHECK_CLOUD_H_
#define FEEDING_LOGGER_CHECK_CHECK_CLOUD_H_

#include <chrono>

#include "check/check_report.h"
#include "common/cloud_account.h"

namespace fl::check {

struct CloudCheckOptions {
  CloudAccount account;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{8000};  // the whole request
};

void CheckCloud(const CloudCheckOptions& options, CheckReport* report);

}  // namespace fl::check

#endif  // FEEDING_LOGGER_CHECK_CHECK_CLOUD_H_
