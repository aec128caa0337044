// Typed views of YAML scalars as the settings and node map files use them.
// yaml-cpp keeps scalars as text; these helpers give a plain scalar the type a
// YAML reader resolves it to (null, boolean, integer, float or text), and write
// a text so that it reads back as that same text.
#ifndef FEEDING_LOGGER_CONFIG_YAML_VALUE_H_
#define FEEDING_LOGGER_CONFIG_YAML_VALUE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace YAML {
class Node;
}

namespace fl::config {

// One setting value as a layer holds it.
struct YamlValue {
  enum class Kind { kNull, kBool, kInt, kFloat, kText, kSequence, kMapping };
  Kind kind = Kind::kNull;
  std::string text;  // the scalar as written (kText: the value)
  bool boolean = false;
  int64_t integer = 0;
  double real = 0;

  static YamlValue Text(std::string text);
  // Resolves a yaml-cpp node: quoted scalars are texts, plain scalars are typed
  // by their content, sequences and mappings keep only their kind.
  static YamlValue FromNode(const YAML::Node& node);
  // Resolves the content of a plain (unquoted) scalar.
  static YamlValue FromPlain(std::string_view plain);
};

// A text as a YAML scalar: plain when it reads back as the same text, else in
// double quotes with escapes ("" for the empty text, "4840" for a number).
std::string YamlScalarText(std::string_view text);

// The decimal text of a number without exponent, as short as round-tripping allows.
std::string ShortestFixed(double value);

}  // namespace fl::config

#endif  // FEEDING_LOGGER_CONFIG_YAML_VALUE_H_
