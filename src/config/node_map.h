// The PLC node map: the node ids of the request status and of the six values of
// the feeding data block, loaded once at start-up from "feeding-logger-nodes.yaml"
// over built-in defaults (and written with the defaults when missing).
#ifndef FEEDING_LOGGER_CONFIG_NODE_MAP_H_
#define FEEDING_LOGGER_CONFIG_NODE_MAP_H_

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/system_paths.h"

namespace fl::config {

struct LogFeedingNode {
  std::string request_status = "ns=3;s=\"LogFeedingData\".\"requestStatus\"";
  std::string source_name;  // empty: not read
  std::string material_id = "ns=3;s=\"LogFeedingData\".\"materialId\"";
  std::string amount = "ns=3;s=\"LogFeedingData\".\"amount\"";
  std::string destination_name = "ns=3;s=\"LogFeedingData\".\"destinationName\"";
  std::string feeder_name = "ns=3;s=\"LogFeedingData\".\"feederName\"";
  std::string liquid_volume;  // empty: not read

  bool operator==(const LogFeedingNode&) const = default;
};

struct OpcuaNodes {
  LogFeedingNode log_feeding_node;
  bool operator==(const OpcuaNodes&) const = default;
};

// The node map file: /etc/tarvo-gateway/feeding-logger-nodes.yaml, or the
// working directory's file when the configuration directory cannot hold it.
std::string NodeMapFilePath(const SystemPaths& paths = {});

// Returns the map: the defaults, overridden by what the file holds. A missing
// file is written with the defaults. Errors: those of ReadNodeMapFile, or
// "error encoding yaml file: <reason>" when the defaults cannot be written.
Result<OpcuaNodes> LoadConfig(const SystemPaths& paths = {});

// Reads the node map file at `path` over `nodes`. Errors: "error opening
// configuration file: <reason>", "error decoding yaml file: <reason>" (`nodes`
// then holds what was decoded before the fault).
Status ReadNodeMapFile(const std::string& path, OpcuaNodes* nodes);

// Decodes the first YAML document of a node map file's text over `nodes`;
// stops at the first bad value. Errors: the YAML reader's message, "EOF" for a
// text without a document, nesting deeper than kMaxYamlDepth, a value that is
// a list or mapping.
Status DecodeNodeMap(std::string_view text, OpcuaNodes* nodes);

// Writes the map in the node map layout; prints the creation line on stdout.
Status SaveConfig(const OpcuaNodes& nodes, const std::string& path);

// The file text of a map: 8 lines, block style.
std::string NodeMapFileText(const OpcuaNodes& nodes);

// Loads the map (second start-up step, main thread), or prints the error on
// stdout and returns it, so that PLC mode, which needs the map, can stop
// start-up naming it.
Result<OpcuaNodes> SetupServiceConfig(const SystemPaths& paths = {});

}  // namespace fl::config

#endif  // FEEDING_LOGGER_CONFIG_NODE_MAP_H_
