// Commissioning checks of what the service reads at start: the settings
// (file, environment overrides, decoding) and the PLC node map.
#ifndef FEEDING_LOGGER_CHECK_CHECK_SETTINGS_H_
#define FEEDING_LOGGER_CHECK_CHECK_SETTINGS_H_

#include "check/check_report.h"
#include "config/settings_report.h"

namespace fl::check {

// "settings" and "node map": which files were read (or "not found: defaults"),
// which keys came from the environment, and any error in the words the
// service would log. No setting's value is shown.
void CheckSettings(const config::SettingsReport& loaded, CheckReport* report);

}  // namespace fl::check

#endif  // FEEDING_LOGGER_CHECK_CHECK_SETTINGS_H_
