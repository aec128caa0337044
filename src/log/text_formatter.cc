#include "log/text_formatter.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "common/strings.h"

namespace fl::log {
namespace {

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

bool NeedsQuoting(std::string_view value) {
  for (unsigned char c : value) {
    if (!IsBareChar(c)) return true;
  }
  return false;
}

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length, or
// length 0 when the bytes there are not valid UTF-8.
std::pair<uint32_t, size_t> DecodeUtf8(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else
    return {0, 0};
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

// Printable characters above U+007F: letters, marks, numbers, punctuation
// and symbols (generated from the Unicode character database).
bool IsPrintableNonAscii(uint32_t cp) {
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kPrintable[] = {
#include "log/printable_ranges.inc"
  };
  const Range* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                                     [](uint32_t v, const Range& r) { return v < r.lo; });
  return it != std::begin(kPrintable) && cp <= std::prev(it)->hi;
}

void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, v);
  out += buf;
}

}  // namespace

std::string QuoteValue(std::string_view value) {
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    auto [cp, len] = DecodeUtf8(value, i);
    if (len == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(value[i]), 2);
      ++i;
      continue;
    }
    if (AppendSharedEscape(out, cp)) {
      i += len;
      continue;
    }
    switch (cp) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          AppendHex(out, "\\x", cp, 2);
        } else if (cp < 0x80 || IsPrintableNonAscii(cp)) {
          out.append(value.substr(i, len));
        } else if (cp < 0x10000) {
          AppendHex(out, "\\u", cp, 4);
        } else {
          AppendHex(out, "\\U", cp, 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    out += QuoteValue(value);
  } else {
    out.append(value);
  }
}

std::string TextFormatter::Format(const Entry& entry) const {
  std::string line = "time=\"";
  line += layout_ == TimeLayout::kRfc3339 ? LocalRfc3339(entry.time) : LocalRfc1123Z(entry.time);
  line += "\" level=";
  line += LevelName(entry.level);
  if (!entry.message.empty()) {
    line += " msg=";
    AppendValue(line, entry.message);
  }
  for (const auto& [key, value] : entry.fields) {
    line += ' ';
    line += key;
    line += '=';
    AppendValue(line, value);
  }
  line += '\n';
  return line;
}

}  // namespace fl::log
