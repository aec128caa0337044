#include "config/settings.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/directories.h"
#include "common/strings.h"
#include "common/sys_error.h"
#include "config/paths.h"
#include "config/settings_logger.h"
#include "config/settings_watch.h"
#include "config/yaml_file.h"

namespace fl::config {
namespace {

struct FieldSpec {
  const char* key;
  std::string Settings::*text;  // exactly one of text / flag / secret is set
  bool Settings::*flag;
  bool in_first_start_file = true;  // false: read when present, never written
  SecretText Settings::*secret = nullptr;
};

// In the order of the record's fields.
const std::vector<FieldSpec>& Fields() {
  static const std::vector<FieldSpec> fields = {
      {"locale", &Settings::locale, nullptr},
      {"tarvo_api_connection_string", &Settings::tarvo_api_connection_string, nullptr},
      {"tarvo_client_id", &Settings::tarvo_client_id, nullptr},
      {"tarvo_api_token", &Settings::tarvo_api_token, nullptr},
      {"opcua_ip_address", &Settings::opcua_ip_address, nullptr},
      {"opcua_port", &Settings::opcua_port, nullptr},
      {"opcua_tls_enabled", nullptr, &Settings::opcua_tls_enabled},
      {"opcua_username", &Settings::opcua_username, nullptr},
      {"opcua_password", nullptr, nullptr, true, &Settings::opcua_password},
      {"opcua_server_certificate", &Settings::opcua_server_certificate, nullptr, false},
      {"opcua_security_policy", &Settings::opcua_security_policy, nullptr, false},
      {"backlog_time_scale", &Settings::backlog_time_scale, nullptr, false},
      {"test_mode", nullptr, &Settings::test_mode},
      {"debug_mode", nullptr, &Settings::debug_mode},
      {"trace_mode", nullptr, &Settings::trace_mode},
      {"sync_substratelist", nullptr, &Settings::sync_substratelist},
      {"sentry_organisation", &Settings::sentry_organisation, nullptr},
      {"sentry_dsn", &Settings::sentry_dsn, nullptr},
  };
  return fields;
}

std::string KindName(const YamlValue& v) {
  switch (v.kind) {
    case YamlValue::Kind::kSequence:
      return "a list";
    case YamlValue::Kind::kMapping:
      return "a mapping";
    default:
      return StrCat("'", v.text, "'");
  }
}

Result<std::string> DecodeText(const std::string& key, const YamlValue& v) {
  switch (v.kind) {
    case YamlValue::Kind::kText:
      return v.text;
    case YamlValue::Kind::kNull:
      return std::string();
    case YamlValue::Kind::kBool:
      return std::string(v.boolean ? "1" : "0");
    case YamlValue::Kind::kInt:
      return std::to_string(v.integer);
    case YamlValue::Kind::kFloat:
      return ShortestFixed(v.real);
    default:
      return Error(StrCat("'", key, "' expected a text, got ", KindName(v)));
  }
}

Result<bool> DecodeBool(const std::string& key, const YamlValue& v) {
  switch (v.kind) {
    case YamlValue::Kind::kBool:
      return v.boolean;
    case YamlValue::Kind::kNull:
      return false;
    case YamlValue::Kind::kInt:
      return v.integer != 0;
    case YamlValue::Kind::kFloat:
      return v.real != 0;
    case YamlValue::Kind::kText: {
      const std::string& t = v.text;
      if (t.empty()) return false;
      if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True")
        return true;
      if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False")
        return false;
      return Error(StrCat("'", key, "' cannot parse '", t, "' as bool"));
    }
    default:
      return Error(StrCat("'", key, "' expected a boolean, got ", KindName(v)));
  }
}

constexpr char kSettingsFileName[] = "logger-config";
constexpr char kSettingsFileExt[] = "yaml";

// <config_dir>/<file> if it exists, else <file> in the working directory if
// that exists, else empty.
std::string ExistingFile(const std::string& file, const SystemPaths& paths) {
  if (std::string a = JoinPath(paths.config_dir, file); StatExists(a)) return a;
  if (StatExists(file)) return file;
  return "";
}

}  // namespace

const std::map<std::string, YamlValue>& SettingDefaults() {
  static const std::map<std::string, YamlValue> defaults = [] {
    std::map<std::string, YamlValue> d;
    Settings c;
    for (const FieldSpec& f : Fields()) {
      if (f.secret != nullptr) {
        d[f.key] = YamlValue::Text(std::string((c.*f.secret).view()));
      } else if (f.text != nullptr) {
        d[f.key] = YamlValue::Text(c.*f.text);
      } else {
        YamlValue v;
        v.kind = YamlValue::Kind::kBool;
        v.boolean = c.*f.flag;
        v.text = v.boolean ? "true" : "false";
        d[f.key] = v;
      }
    }
    return d;
  }();
  return defaults;
}

std::string DefaultSettingsFileText() {
  std::string out;
  for (const auto& [key, value] : SettingDefaults()) {  // std::map: alphabetical
    bool written = true;
    for (const FieldSpec& f : Fields()) {
      if (f.key == key) written = f.in_first_start_file;
    }
    if (!written) continue;
    out += key;
    out += ": ";
    out += value.kind == YamlValue::Kind::kBool ? value.text : YamlScalarText(value.text);
    out += '\n';
  }
  return out;
}

std::string SettingsFilePath(const std::string& name, const std::string& ext,
                             const SystemPaths& paths) {
  const std::string file = name + "." + ext;
  if (std::string existing = ExistingFile(file, paths); !existing.empty()) return existing;
  const std::string a = JoinPath(paths.config_dir, file);
  const std::string& b = file;
  if (Status s = MakeDirectories(paths.config_dir, 0755); !s.ok()) {
    SettingsLog().Warn(StrCat("Could not create directory ", paths.config_dir, ": ", s.message()));
    return b;
  }
  int fd = ::open(a.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return b;
  ::close(fd);
  ::unlink(a.c_str());
  return a;
}

std::string ExistingSettingsFile(const SystemPaths& paths) {
  return ExistingFile(StrCat(kSettingsFileName, ".", kSettingsFileExt), paths);
}

Result<SettingsLayer> ReadSettingsFile(const std::string& path) {
  FL_ASSIGN_OR_RETURN(std::string text, ReadYamlFile(path));
  Result<SettingsLayer> layer = ParseSettingsText(text);
  WipeText(&text);  // it holds the password
  return layer;
}

Result<SettingsLayer> ParseSettingsText(std::string_view text) {
  if (Result<bool> checked = CheckFirstYamlDocument(text); !checked.ok()) {
    return Error::Wrap("While parsing config: ", checked.error());
  }
  YAML::Node root;
  std::string copy(text);
  try {
    root = YAML::Load(copy);
  } catch (const YAML::Exception& e) {
    WipeText(&copy);
    return FatalLineError(StrCat("While parsing config: ", e.what()));
  }
  WipeText(&copy);
  SettingsLayer layer;
  if (root.IsNull()) return layer;
  if (!root.IsMap()) {
    return FatalLineError(
        "While parsing config: the file does not hold a mapping of keys to values");
  }
  const auto& defaults = SettingDefaults();
  for (const auto& item : root) {
    if (!item.first.IsScalar()) continue;
    std::string key = ToLower(item.first.Scalar());
    if (defaults.count(key) == 0) continue;
    layer[key] = YamlValue::FromNode(item.second);
  }
  return layer;
}

SettingsLayer ReadSettingsEnvironment() {
  SettingsLayer layer;
  for (const auto& [key, unused] : SettingDefaults()) {
    std::string name;
    for (char c : key) name.push_back(c == '.' ? '_' : static_cast<char>(std::toupper(c)));
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && *value != '\0') layer[key] = YamlValue::Text(value);
  }
  return layer;
}

void WipeSecretSettings(SettingsLayer* layer) {
  for (const FieldSpec& f : Fields()) {
    if (f.secret == nullptr) continue;
    if (auto it = layer->find(f.key); it != layer->end()) WipeText(&it->second.text);
  }
}

Result<Settings> DecodeSettings(const SettingsLayer& file, const SettingsLayer& env) {
  Settings config;
  std::vector<std::string> errors;
  for (const FieldSpec& f : Fields()) {
    const YamlValue* v = &SettingDefaults().at(f.key);
    if (auto it = file.find(f.key); it != file.end() && it->second.kind != YamlValue::Kind::kNull) {
      v = &it->second;
    }
    if (auto it = env.find(f.key); it != env.end()) v = &it->second;
    if (f.secret != nullptr) {
      Result<std::string> r = DecodeText(f.key, *v);
      if (r.ok())
        config.*f.secret = SecretText(std::move(*r));
      else
        errors.push_back(r.error().message());
    } else if (f.text != nullptr) {
      Result<std::string> r = DecodeText(f.key, *v);
      if (r.ok())
        config.*f.text = *r;
      else
        errors.push_back(r.error().message());
    } else {
      Result<bool> r = DecodeBool(f.key, *v);
      if (r.ok())
        config.*f.flag = *r;
      else
        errors.push_back(r.error().message());
    }
  }
  if (errors.empty()) return config;
  std::string text = StrCat(errors.size(), " error(s) decoding:\n");
  for (const std::string& e : errors) text += "\n* " + e;
  return Error(text);
}

Result<LoadedSettings> LoadSettings(const SystemPaths& paths) {
  log::Logger& log = SettingsLog();
  const std::string path = SettingsFilePath(kSettingsFileName, kSettingsFileExt, paths);

  SettingsLayer file;
  if (!StatExists(path)) {
    log.Info("Configuration file not found. Create a new one.");
    // 0600: the file holds the API token and the PLC password.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      log.Error(
          StrCat("Error creating configuration file: ", ErrnoError("open", path, errno).message()));
    } else {
      std::string text = DefaultSettingsFileText();
      bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      int write_errno = errno;
      ::close(fd);
      if (written) {
        log.Info(StrCat("New configuration file created: ", path));
      } else {
        log.Error(StrCat("Error creating configuration file: ",
                         ErrnoError("write", path, write_errno).message()));
      }
    }
  } else if (Result<SettingsLayer> read = ReadSettingsFile(path); read.ok()) {
    file = *std::move(read);
    log.Info(StrCat("Use configuration file: ", path));
  } else {
    log.Error(StrCat("Error reading configuration file: ", read.error().message()));
  }

  SettingsLayer environment = ReadSettingsEnvironment();
  Result<Settings> decoded = DecodeSettings(file, environment);
  WipeSecretSettings(&file);
  WipeSecretSettings(&environment);
  if (!decoded.ok()) {
    return FatalLineError(StrCat("Unable to decode into struct, ", decoded.error().message()));
  }
  if (decoded->test_mode) log.Info("Test-Mode enabled!");
  if (decoded->trace_mode) log.Info("Trace-Mode enabled!");

  (void)MakeDirectories(paths.state_dir, 0755);
  (void)MakeDirectories(paths.config_dir, 0755);

  return LoadedSettings{*std::move(decoded), path};
}

Result<std::unique_ptr<SettingsWatch>> WatchSettingsFile(
    const std::string& path, std::function<void(const std::string& changed)> on_change) {
  return SettingsWatch::Open(path, [on_change = std::move(on_change)](const std::string& changed) {
    SettingsLog().Info(StrCat("Configuration file was changed: ", changed, "\n"));
    on_change(changed);
  });
}

}  // namespace fl::config
