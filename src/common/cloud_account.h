// Where and as whom the gateway reaches the cloud API. Passed by value to the
// catalogue synchronisation and the live-data upload; made from the settings
// by the service and by the check command.
#ifndef FEEDING_LOGGER_COMMON_CLOUD_ACCOUNT_H_
#define FEEDING_LOGGER_COMMON_CLOUD_ACCOUNT_H_

#include <string>

namespace fl {

struct CloudAccount {
  std::string base_url;   // inserted verbatim before the request path
  std::string client_id;  // inserted verbatim into the path or query
  std::string token;      // secret: Authorization header only, never logged
};

}  // namespace fl

#endif  // FEEDING_LOGGER_COMMON_CLOUD_ACCOUNT_H_
