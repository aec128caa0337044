#include "opcua/encoding/status_code.h"

#include <algorithm>

#include "common/strings.h"
#include "opcua/encoding/status_code_table.h"

namespace fl::opcua {

namespace {

const StatusCodeEntry* Find(uint32_t code) {
  const uint16_t top = static_cast<uint16_t>(code >> 16);
  const StatusCodeEntry* end = kStatusCodeTable + kStatusCodeTableSize;
  const StatusCodeEntry* it = std::lower_bound(
      kStatusCodeTable, end, top, [](const StatusCodeEntry& e, uint16_t t) { return e.top < t; });
  return it != end && it->top == top ? it : nullptr;
}

std::string Hex(uint32_t code) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "0x";
  bool started = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    int d = (code >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      out.push_back(kDigits[d]);
      started = true;
    }
  }
  return out;
}

}  // namespace

std::string_view StatusCodeName(uint32_t code) {
  const StatusCodeEntry* e = Find(code);
  return e ? e->name : "";
}

std::string_view StatusCodeDescription(uint32_t code) {
  const StatusCodeEntry* e = Find(code);
  return e ? e->description : "";
}

std::string StatusCodeText(uint32_t code) {
  const StatusCodeEntry* e = Find(code);
  if (e == nullptr) return Hex(code);
  return StrCat(e->description, " ", e->name, " (", Hex(code), ")");
}

Error StatusError(uint32_t code) { return Error::WithCode(code, StatusCodeText(code)); }

}  // namespace fl::opcua
