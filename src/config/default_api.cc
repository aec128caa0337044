#include "config/settings_record.h"

namespace fl::config {

const char* DefaultApiConnectionString() { return FEEDING_LOGGER_DEFAULT_API_URL; }

}  // namespace fl::config
