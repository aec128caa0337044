// File-system helpers of the settings package.
#ifndef FEEDING_LOGGER_CONFIG_PATHS_H_
#define FEEDING_LOGGER_CONFIG_PATHS_H_

#include <string>

namespace fl::config {

// True when the status of `path` can be read.
bool StatExists(const std::string& path);

// "<dir>/<name>" with a single slash between.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace fl::config

#endif  // FEEDING_LOGGER_CONFIG_PATHS_H_
