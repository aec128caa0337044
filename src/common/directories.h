// Creating a directory with its missing parents ("mkdir -p").
#ifndef FEEDING_LOGGER_COMMON_DIRECTORIES_H_
#define FEEDING_LOGGER_COMMON_DIRECTORIES_H_

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace fl {

// Creates `path` and each missing parent with `mode` (less the file-creation
// mask). Succeeds when `path` is a directory afterwards, also when it was one
// before or another process made it meanwhile. Errors name the step that
// failed: "mkdir <step>: <reason>", "not a directory" when something else is
// in the way.
Status MakeDirectories(const std::string& path, mode_t mode);

}  // namespace fl

#endif  // FEEDING_LOGGER_COMMON_DIRECTORIES_H_
