#include "config/node_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/directories.h"
#include "common/strings.h"
#include "common/sys_error.h"
#include "config/paths.h"
#include "config/settings_logger.h"
#include "config/yaml_file.h"
#include "config/yaml_value.h"

namespace fl::config {
namespace {

constexpr const char* kFileName = "feeding-logger-nodes.yaml";

struct NodeField {
  const char* key;
  std::string LogFeedingNode::*member;
};

const std::vector<NodeField>& NodeFields() {
  static const std::vector<NodeField> fields = {
      {"RequestStatus", &LogFeedingNode::request_status},
      {"SourceName", &LogFeedingNode::source_name},
      {"MaterialId", &LogFeedingNode::material_id},
      {"Amount", &LogFeedingNode::amount},
      {"DestinationName", &LogFeedingNode::destination_name},
      {"FeederName", &LogFeedingNode::feeder_name},
      {"LiquidVolume", &LogFeedingNode::liquid_volume},
  };
  return fields;
}

// False only when asking for the status fails with "no such file".
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

void PrintLine(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

Status DecodeNodeMap(std::string_view text, OpcuaNodes* nodes) {
  FL_ASSIGN_OR_RETURN(bool has_document, CheckFirstYamlDocument(text));
  if (!has_document) return Error("EOF");
  YAML::Node root;
  try {
    // The first document only: yaml-cpp 0.7 can loop without end when asked
    // for the documents after it (",::" is enough).
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  if (root.IsNull()) return OkStatus();
  if (!root.IsMap()) return Error("the document is not a mapping");
  for (const auto& item : root) {
    if (!item.first.IsScalar() || item.first.Scalar() != "LogFeedingNode") continue;
    const YAML::Node& block = item.second;
    if (block.IsNull()) {
      nodes->log_feeding_node = LogFeedingNode{"", "", "", "", "", "", ""};
      continue;
    }
    if (!block.IsMap()) return Error("LogFeedingNode is not a mapping");
    for (const auto& entry : block) {
      if (!entry.first.IsScalar()) continue;
      for (const NodeField& f : NodeFields()) {
        if (entry.first.Scalar() != f.key) continue;
        const YAML::Node& value = entry.second;
        if (value.IsNull()) {
          nodes->log_feeding_node.*f.member = "";
        } else if (value.IsScalar()) {
          nodes->log_feeding_node.*f.member = value.Scalar();
        } else {
          return Error(StrCat("LogFeedingNode.", f.key, " must be a single node id, not a ",
                              value.IsSequence() ? "list" : "mapping"));
        }
      }
    }
  }
  return OkStatus();
}

std::string NodeMapFilePath(const SystemPaths& paths) {
  if (!Exists(paths.config_dir)) {
    if (Status s = MakeDirectories(paths.config_dir, 0755); !s.ok()) {
      SettingsLog().Warn(
          StrCat("Could not create directory ", paths.config_dir, ": ", s.message()));
      return kFileName;
    }
  }
  std::string a = JoinPath(paths.config_dir, kFileName);
  if (!Exists(a)) {
    int fd = ::open(a.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return kFileName;
    ::unlink(a.c_str());
    ::close(fd);
  }
  return a;
}

std::string NodeMapFileText(const OpcuaNodes& nodes) {
  std::string out = "LogFeedingNode:\n";
  for (const NodeField& f : NodeFields()) {
    out += StrCat("  ", f.key, ": ", YamlScalarText(nodes.log_feeding_node.*f.member), "\n");
  }
  return out;
}

Status SaveConfig(const OpcuaNodes& nodes, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::Wrap("error creating file: ", ErrnoError("open", path, errno));
  std::string text = NodeMapFileText(nodes);
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    int err = errno;
    ::close(fd);
    return Error::Wrap("error encoding yaml file: ", ErrnoError("write", path, err));
  }
  PrintLine(StrCat("default configuration was created in ", path, ".\n"));
  ::close(fd);
  return OkStatus();
}

Result<OpcuaNodes> LoadConfig(const SystemPaths& paths) {
  OpcuaNodes nodes;
  std::string path = NodeMapFilePath(paths);
  if (!Exists(path)) {
    PrintLine("Configuration file not found. Creating the default configuration.\n");
    FL_RETURN_IF_ERROR(SaveConfig(nodes, path));
    return nodes;
  }
  FL_RETURN_IF_ERROR(ReadNodeMapFile(path, &nodes));
  return nodes;
}

Status ReadNodeMapFile(const std::string& path, OpcuaNodes* nodes) {
  Result<std::string> text = ReadYamlFile(path);
  if (!text.ok()) return Error::Wrap("error opening configuration file: ", text.error());
  if (Status s = DecodeNodeMap(*text, nodes); !s.ok()) {
    return Error::Wrap("error decoding yaml file: ", s.error());
  }
  return OkStatus();
}

Result<OpcuaNodes> SetupServiceConfig(const SystemPaths& paths) {
  Result<OpcuaNodes> nodes = LoadConfig(paths);
  if (!nodes.ok()) {
    PrintLine(StrCat("error loading configuration: ", nodes.error().message(), "\n"));
  }
  return nodes;
}

}  // namespace fl::config
