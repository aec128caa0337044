// Error texts for failed system calls, in the form "<op> <path>: <reason>", for
// example "open ./log/tarvo-feeding-logger.log: permission denied".
#ifndef FEEDING_LOGGER_LOG_SYS_ERROR_H_
#define FEEDING_LOGGER_LOG_SYS_ERROR_H_

#include <string>
#include <string_view>

#include "common/error.h"

namespace fl::log {

// strerror(err) with a small first letter ("no such file or directory").
std::string SysReason(int err);

// "<op> <path>: <reason>".
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace fl::log

#endif  // FEEDING_LOGGER_LOG_SYS_ERROR_H_
