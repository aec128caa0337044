#include "config/yaml_value.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "common/strings.h"

namespace fl::config {
namespace {

bool ParseYamlInteger(std::string_view s, int64_t* out) {
  std::string digits;
  for (char c : s) {
    if (c != '_') digits.push_back(c);
  }
  std::string_view d = digits;
  bool negative = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    negative = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return false;
  int base = 10;
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) {
    base = 16;
    d.remove_prefix(2);
  } else if (d.size() > 2 && d[0] == '0' && (d[1] == 'o' || d[1] == 'O')) {
    base = 8;
    d.remove_prefix(2);
  } else if (d.size() > 2 && d[0] == '0' && (d[1] == 'b' || d[1] == 'B')) {
    base = 2;
    d.remove_prefix(2);
  } else if (d.size() > 1 && d[0] == '0') {
    base = 8;
    d.remove_prefix(1);
  }
  std::optional<uint64_t> magnitude = ParseInteger<uint64_t>(d, base);
  if (!magnitude || *magnitude > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) {
    return false;
  }
  *out = negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
  return true;
}

bool ParseFloat(std::string_view s, double* out) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    *out = HUGE_VAL;
    return true;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    *out = -HUGE_VAL;
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    *out = NAN;
    return true;
  }
  // [-+]? ( . digits | digits [. digits*] ) ([eE] [-+]? digits)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != s.size()) return false;
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), *out);
  return ec == std::errc() && ptr == body.data() + body.size();
}

// Characters that make a plain scalar read differently, or not at all.
bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  if (YamlValue::FromPlain(s).kind != YamlValue::Kind::kText) return true;
  if (s.front() == ' ' || s.back() == ' ') return true;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) {
    // "-", "?" and ":" are fine at the start when followed by a non-space.
    bool safe_start =
        (s.front() == '-' || s.front() == '?' || s.front() == ':') && s.size() > 1 && s[1] != ' ';
    if (!safe_start) return true;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == ':' && (i + 1 == s.size() || s[i + 1] == ' ')) return true;
    if (c == '#' && i > 0 && s[i - 1] == ' ') return true;
  }
  return false;
}

}  // namespace

YamlValue YamlValue::Text(std::string text) {
  YamlValue v;
  v.kind = Kind::kText;
  v.text = std::move(text);
  return v;
}

YamlValue YamlValue::FromPlain(std::string_view plain) {
  YamlValue v;
  v.text = std::string(plain);
  if (plain.empty() || plain == "~" || plain == "null" || plain == "Null" || plain == "NULL") {
    v.kind = Kind::kNull;
  } else if (plain == "true" || plain == "True" || plain == "TRUE") {
    v.kind = Kind::kBool;
    v.boolean = true;
  } else if (plain == "false" || plain == "False" || plain == "FALSE") {
    v.kind = Kind::kBool;
  } else if (ParseYamlInteger(plain, &v.integer)) {
    v.kind = Kind::kInt;
  } else if (ParseFloat(plain, &v.real)) {
    v.kind = Kind::kFloat;
  } else {
    v.kind = Kind::kText;
  }
  return v;
}

YamlValue YamlValue::FromNode(const YAML::Node& node) {
  YamlValue v;
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      v.kind = Kind::kSequence;
      return v;
    case YAML::NodeType::Map:
      v.kind = Kind::kMapping;
      return v;
    case YAML::NodeType::Scalar:
      // yaml-cpp tags quoted scalars "!" and leaves plain ones "?".
      if (node.Tag() == "!") return Text(node.Scalar());
      if (node.Tag() == "tag:yaml.org,2002:str" || node.Tag() == "!!str")
        return Text(node.Scalar());
      return FromPlain(node.Scalar());
    default:
      return v;  // null or undefined
  }
}

std::string ShortestFixed(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, ptr) : std::string();
}

std::string YamlScalarText(std::string_view text) {
  if (!NeedsQuotes(text)) return std::string(text);
  std::string out = "\"";
  for (unsigned char c : text) {
    if (AppendSharedEscape(out, c)) continue;
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

}  // namespace fl::config
