// Small text helpers shared by every subsystem.
#ifndef FEEDING_LOGGER_COMMON_STRINGS_H_
#define FEEDING_LOGGER_COMMON_STRINGS_H_

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fl {

namespace strings_internal {
inline void Append(std::string& out, std::string_view s) { out.append(s); }
inline void Append(std::string& out, const char* s) { out.append(s); }
inline void Append(std::string& out, const std::string& s) { out.append(s); }
inline void Append(std::string& out, char c) { out.push_back(c); }
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void Append(std::string& out, T v) {
  out.append(std::to_string(v));
}
}  // namespace strings_internal

// Concatenates texts, characters and integers (in decimal) into one text.
template <typename... Args>
std::string StrCat(const Args&... args) {
  std::string out;
  (strings_internal::Append(out, args), ...);
  return out;
}

// Removes leading and trailing characters that occur in `chars`.
std::string_view Trim(std::string_view s, std::string_view chars = " \t\n\v\f\r");

// Splits at every occurrence of `sep`; an empty text gives one empty part.
std::vector<std::string> Split(std::string_view s, char sep);

// ASCII lower case.
std::string ToLower(std::string_view s);

// The whole of `text` as a number of type T in `base` (digits only, and a
// leading '-' for a signed T; no sign, space or prefix otherwise); nullopt
// when `text` is empty, holds anything else or is out of T's range.
template <std::integral T>
std::optional<T> ParseInteger(std::string_view text, int base = 10) {
  T value{};
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Lower-case hexadecimal of the bytes.
std::string HexLower(std::string_view bytes);

// The escapes the service's three quoted forms share (the YAML scalar of the
// settings file, config/yaml_value.h; the JSON string of a point,
// point/json_writer.h; the quoted log value, log/text_formatter.h): appends
// \" \\ \n \r or \t for `c` and returns true, or appends nothing and
// returns false. Each form escapes the rest by a rule of its own (bytes or
// code points, \xHH or \u00hh for controls, HTML characters, line
// separators, non-printable code points), which its header states; those
// rules differ in almost every point and each is a byte-exact contract (the
// settings file's text, the point's stored JSON and its key, the log line),
// so they stay apart.
bool AppendSharedEscape(std::string& out, uint32_t c);

}  // namespace fl

#endif  // FEEDING_LOGGER_COMMON_STRINGS_H_
