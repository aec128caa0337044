// Error texts for failed system calls, in the form "<op> <path>: <reason>"
// with the reason in lower case ("mkdir /etc/tarvo-gateway: permission denied").
#ifndef FEEDING_LOGGER_COMMON_SYS_ERROR_H_
#define FEEDING_LOGGER_COMMON_SYS_ERROR_H_

#include <string>
#include <string_view>

#include "common/error.h"

namespace fl {

// The system's description of `err` with its first letter in lower case.
std::string ErrnoText(int err);

// Error("<op> <path>: <reason>").
Error ErrnoError(std::string_view op, std::string_view path, int err);

}  // namespace fl

#endif  // FEEDING_LOGGER_COMMON_SYS_ERROR_H_
