// Hex fixtures for the OPC UA tests: "01 0a ff" or "010aff" to bytes and back.
#ifndef FEEDING_LOGGER_TESTS_OPCUA_ENCODING_HEX_H_
#define FEEDING_LOGGER_TESTS_OPCUA_ENCODING_HEX_H_

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/strings.h"

namespace fl::opcua::testing {

// Spaces are ignored; anything else that is not a hex digit is a broken fixture.
inline std::string FromHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex fixture");
  };
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    if (high < 0) {
      high = digit(c);
    } else {
      out.push_back(static_cast<char>(high * 16 + digit(c)));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex fixture");
  return out;
}

inline std::string ToHex(std::string_view bytes) { return HexLower(bytes); }

}  // namespace fl::opcua::testing

#endif  // FEEDING_LOGGER_TESTS_OPCUA_ENCODING_HEX_H_
