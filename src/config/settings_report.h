// The settings and the node map as the service would load them at its next
// start (same files, same environment variables, same layering, same error
// texts), read without creating, probing or writing anything: for the
// commissioning check, which must leave the gateway as it found it.
//
// Where the service would create a missing file with the defaults, this
// reports "no file" and uses the defaults, as the service then would.
#ifndef FEEDING_LOGGER_CONFIG_SETTINGS_REPORT_H_
#define FEEDING_LOGGER_CONFIG_SETTINGS_REPORT_H_

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/system_paths.h"
#include "config/node_map.h"
#include "config/settings_record.h"

namespace fl::config {

struct SettingsReport {
  // The settings file read; empty when there is none (the defaults apply).
  std::string settings_file;
  // "Error reading configuration file: <reason>": the file is there but the
  // service would start on defaults and environment instead.
  std::optional<Error> settings_file_error;
  // The environment variables (upper-case names) that override a setting.
  std::vector<std::string> environment_variables;
  // The decoded settings, or "Unable to decode into struct, <reasons>" (the
  // service would not start).
  std::optional<Settings> settings;
  std::optional<Error> decode_error;

  // The node map file read; empty when there is none (the defaults apply).
  std::string node_map_file;
  // "error loading configuration: <reason>" (the service in PLC mode would
  // not start); `nodes` then holds what was decoded before the fault.
  std::optional<Error> node_map_error;
  OpcuaNodes nodes;
};

// Reads both as the service would; writes nothing.
SettingsReport ReadSettingsAsService(const SystemPaths& paths = {});

}  // namespace fl::config

#endif  // FEEDING_LOGGER_CONFIG_SETTINGS_REPORT_H_
