/*
 * Appends JSON text to a string the caller owns, so nested values build up in one buffer.
 * AppendJsonValue walks a value recursively, sending strings and object keys through
 * AppendJsonString and floating point numbers through AppendJsonNumber. An error from a nested
 * element ends the walk at once and leaves the text appended so far in place. Storage keys are
 * hashed from this output, so a change to a single byte here changes the keys of the points
 * concerned.
 */
#include "point/json_writer.h"

#include <charconv>
#include <cmath>

#include "common/strings.h"
#include "common/utf8.h"
#include "point/float_text.h"

namespace fl::point {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendControlEscape(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // A true result means the escape is already in the output, so the byte must not be appended
      // again.
      if (AppendSharedEscape(out, c)) {
        ++i;
        continue;
      }
      switch (c) {
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            AppendControlEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(text, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (len == 3 && c == 0xE2 && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  out += '"';
}

Status AppendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    return Error(StrCat("json: unsupported value: ", NonFiniteText(value)));
  }
  const double magnitude = std::fabs(value);
  // Zero is kept out of the exponent form, since its magnitude is below 1e-6 and it would
  // otherwise come out as 0e+00.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buf[64];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  // to_chars pads the exponent to two digits. For 1e-07 the last four characters are e-07, so the
  // text up to 1e- is kept and the final 7 added; 1e-10 does not match and stays whole. Positive
  // exponents start at 21 and need no trimming.
  if (exponent && text.size() >= 4 && text.substr(text.size() - 4, 3) == "e-0") {
    // 1e-07 is written 1e-7.
    out.append(text.substr(0, text.size() - 2));
    out += text.back();
  } else {
    out.append(text);
  }
  return OkStatus();
}

Status AppendJsonValue(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null";
      return OkStatus();
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return OkStatus();
    // Integers skip the conversion to double, which would round those beyond 2^53.
    case Type::number_integer:
      out += std::to_string(value.get<int64_t>());
      return OkStatus();
    case Type::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return OkStatus();
    case Type::number_float:
      return AppendJsonNumber(out, value.get<double>());
    case Type::string:
      AppendJsonString(out, value.get_ref<const std::string&>());
      return OkStatus();
    case Type::array: {
      out += '[';
      bool first = true;
      for (const nlohmann::json& element : value) {
        if (!first) out += ',';
        first = false;
        FL_RETURN_IF_ERROR(AppendJsonValue(out, element));
      }
      out += ']';
      return OkStatus();
    }
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, key);
        out += ':';
        FL_RETURN_IF_ERROR(AppendJsonValue(out, member));
      }
      out += '}';
      return OkStatus();
    }
    // These kinds have no JSON text, so they leave the switch and reach the error below.
    case Type::binary:
    case Type::discarded:
      break;
  }
  return Error(StrCat("json: unsupported type: ", value.type_name()));
}

}  // namespace fl::point
