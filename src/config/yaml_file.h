// Reading the settings package's YAML files (the settings file and the node
// map) within bounds, so that a huge or deeply nested file is refused before it
// costs memory or start-up time.
#ifndef FEEDING_LOGGER_CONFIG_YAML_FILE_H_
#define FEEDING_LOGGER_CONFIG_YAML_FILE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace fl::config {

// The longest file read. A settings file is under 1 KiB and a node map some
// 400 bytes; the bound leaves room for comments and long node ids while a
// parsed file of that size stays within a few megabytes.
inline constexpr size_t kMaxYamlFileBytes = 64 * 1024;

// The deepest nesting of sequences and mappings accepted. The settings file
// uses one level and the node map two.
inline constexpr int kMaxYamlDepth = 8;

// The file's text. Errors: the system's open or read error, "<path> is a
// directory", or "<path> is longer than 65536 bytes" (not read beyond that).
Result<std::string> ReadYamlFile(const std::string& path);

// Whether `text` holds a YAML document at all, once its first document (the
// only one either file uses; later ones are never parsed) is found to nest
// sequences and mappings no deeper than kMaxYamlDepth. Errors: "nesting deeper
// than 8 levels at line N". A first document that is not valid YAML counts as
// present: the loader that follows reports it in its own words.
Result<bool> CheckFirstYamlDocument(std::string_view text);

}  // namespace fl::config

#endif  // FEEDING_LOGGER_CONFIG_YAML_FILE_H_
