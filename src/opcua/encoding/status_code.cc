/*
 * Turns status codes into names, text and error kinds, and builds the errors that carry them.
 * Names and text come from one binary search over the sorted table. The error builders all end in
 * the ErrorWithCode overload that attaches a StatusCodeDetail, and StatusCodeOf later finds that
 * detail again by walking the chain of causes.
 */
#include "opcua/encoding/status_code.h"

#include <algorithm>

#include "common/strings.h"
#include "opcua/encoding/status_code_table.h"

namespace fl::opcua {

namespace {

const StatusCodeEntry* Find(uint32_t code) {
  const uint16_t top = static_cast<uint16_t>(code >> 16);
  const StatusCodeEntry* end = kStatusCodeTable + kStatusCodeTableSize;
  // Relies on the table being sorted by `top`. For a missing code the search lands on the next
  // higher entry or on `end`, so both are ruled out before the entry is used.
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
    // Skips leading zeros but keeps the last digit whatever it is: 0 gives "0x0" and 0x00AB0000
    // gives "0xAB0000".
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

std::string StatusCodeText(uint32_t code) {
  const StatusCodeEntry* e = Find(code);
  if (e == nullptr) return Hex(code);
  return StrCat(e->description, " ", e->name, " (", Hex(code), ")");
}

ErrorKind StatusCodeKind(uint32_t code) {
  switch (code) {
    case kBadServerNotConnected:
    case kBadTimeout:
    case kBadRequestTimeout:
    case kBadRequestInterrupted:
    case kBadCommunicationError:
    case kBadShutdown:
    case kBadConnectionClosed:
    case kBadConnectionRejected:
    case kBadDisconnect:
    case kBadSecureChannelClosed:
    case kBadSecureChannelIdInvalid:
    case kBadSecureChannelTokenUnknown:
    case kBadSessionIdInvalid:
    case kBadSessionClosed:
    case kBadSessionNotActivated:
    case kBadTcpServerTooBusy:
      return ErrorKind::kUnavailable;
    default:
      return ErrorKind::kOther;
  }
}

uint32_t StatusCodeOf(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    // A detail whose code is 0 counts as no code, so the search goes on to the cause.
    if (const StatusCodeDetail* d = e->detail<StatusCodeDetail>(); d != nullptr && d->code != 0) {
      return d->code;
    }
  }
  return 0;
}

Error ErrorWithCode(uint32_t code, std::string message) {
  return ErrorWithCode(code, ErrorKind::kOther, std::move(message));
}

Error ErrorWithCode(uint32_t code, ErrorKind kind, std::string message) {
  return Error(kind, std::move(message)).WithDetail(std::make_shared<StatusCodeDetail>(code));
}

Error DecodingError(std::string message) {
  return ErrorWithCode(kBadDecodingError, std::move(message));
}

Error StatusError(uint32_t code, std::string message) {
  return ErrorWithCode(code, StatusCodeKind(code), std::move(message));
}

Error StatusError(uint32_t code) { return StatusError(code, StatusCodeText(code)); }

}  // namespace fl::opcua
