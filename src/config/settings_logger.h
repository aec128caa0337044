// The settings logger: the leveled logger of the settings and the node map,
// on standard error in the text form with RFC 3339 time stamps, level info, no
// hooks. Created at process start and never reconfigured.
#ifndef FEEDING_LOGGER_CONFIG_SETTINGS_LOGGER_H_
#define FEEDING_LOGGER_CONFIG_SETTINGS_LOGGER_H_

#include "log/logger.h"

namespace fl::config {

log::Logger& SettingsLog();

}  // namespace fl::config

#endif  // FEEDING_LOGGER_CONFIG_SETTINGS_LOGGER_H_
