// Service settings: built-in defaults, overridden by the YAML settings file,
// overridden by environment variables; decoded loosely into Settings. A
// change of the settings file is handed to the caller's action (the process
// entry stops the service so that the next start reads it).
#ifndef FEEDING_LOGGER_CONFIG_SETTINGS_H_
#define FEEDING_LOGGER_CONFIG_SETTINGS_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/system_paths.h"
#include "config/settings_record.h"
#include "config/settings_watch.h"
#include "config/yaml_value.h"

namespace fl::config {

// The settings of this start and the file they were read from.
struct LoadedSettings {
  Settings values;
  std::string path;
};

// Loads the settings (first start-up step, main thread), creating the settings
// file with the defaults when there is none. Errors: "Unable to decode into
// struct, <reasons>" when a value cannot be decoded.
Result<LoadedSettings> LoadSettings(const SystemPaths& paths = {});

// Watches the settings file at `path` (from LoadSettings). Each change is
// logged ("Configuration file was changed: <path>") and then handed to
// `on_change`, in SettingsWatch::ReadEvents. Errors: the watch could not be
// made.
Result<std::unique_ptr<SettingsWatch>> WatchSettingsFile(
    const std::string& path, std::function<void(const std::string& changed)> on_change);

// The settings file: <config_dir>/<name>.<ext> if it exists, else <name>.<ext>
// in the working directory if that exists, else the configuration directory's
// file when a probe shows it can be created there, else the working directory's.
std::string SettingsFilePath(const std::string& name, const std::string& ext,
                             const SystemPaths& paths = {});

// The settings file LoadSettings would read, without probing or creating
// anything: SettingsFilePath's first two choices for logger-config.yaml;
// empty when neither file exists (the service would create one).
std::string ExistingSettingsFile(const SystemPaths& paths = {});

// Every key in alphabetical order, with its default.
const std::map<std::string, YamlValue>& SettingDefaults();

// The first-start file: one "key: value" line per key, keys in order; the
// optional opcua_server_certificate, opcua_security_policy and
// backlog_time_scale are read when present but not written.
std::string DefaultSettingsFileText();

// Values per key, lower-case keys. Layers are merged strongest first by Decode.
using SettingsLayer = std::map<std::string, YamlValue>;

// Reads the mapping of a settings file; keys lower-cased, non-settings dropped.
// Errors: the system's error for an unreadable file, a directory, a file longer
// than kMaxYamlFileBytes, or ParseSettingsText's.
Result<SettingsLayer> ReadSettingsFile(const std::string& path);

// The mapping of a settings file's text. Errors: "While parsing config: <reader
// message>" for invalid YAML, nesting deeper than kMaxYamlDepth, or a document
// that is not a mapping.
Result<SettingsLayer> ParseSettingsText(std::string_view text);

// The variables named by the keys in upper case; set-but-empty counts as unset.
SettingsLayer ReadSettingsEnvironment();

// Decodes environment over file over defaults into a record.
Result<Settings> DecodeSettings(const SettingsLayer& file, const SettingsLayer& env);

// Overwrites the values of the secret settings (opcua_password) in `layer`
// once they are decoded: the record's SecretText is then their only copy.
void WipeSecretSettings(SettingsLayer* layer);

}  // namespace fl::config

#endif  // FEEDING_LOGGER_CONFIG_SETTINGS_H_
