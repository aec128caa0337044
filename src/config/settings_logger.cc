#include "config/settings_logger.h"

namespace fl::config {

log::Logger& SettingsLog() {
  static log::Logger* logger = new log::Logger();  // lives until the process ends
  return *logger;
}

}  // namespace fl::config
