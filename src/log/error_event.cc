/*
 * Builds the wire form of one error report. EncodeEnvelope serialises the event payload first,
 * because the item header has to state its length in bytes, and then joins the envelope header,
 * the item header and the payload as newline-terminated lines. The functions share no state:
 * random values and clock readings come from the caller.
 */
#include "log/error_event.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "common/version.h"

namespace fl::log {
namespace {

constexpr const char* kSdkName = "feeding-logger";

// "2024-05-14T08:00:00.123Z"
std::string UtcMillis(SystemTime t) {
  // For example, 1715673600123 ms splits into 1715673600 s, which is 08:00:00 UTC on 14 May 2024,
  // and 123 ms.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

// Indent -1 keeps the JSON on one line, as the line-based envelope needs; the replace handler
// keeps dump() from throwing on invalid UTF-8.
std::string Dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string EventId(uint64_t random_hi, uint64_t random_lo) {
  // Hex digit 13 becomes 4: a value ending in ffff then ends in 4fff.
  random_hi = (random_hi & ~uint64_t{0xF000}) | 0x4000;                      // version 4
  // The top two bits become 10, so hex digit 17 is 8, 9, a or b; a leading f turns into b.
  random_lo = (random_lo & ~(uint64_t{0xC} << 60)) | (uint64_t{0x8} << 60);  // RFC 4122 variant
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(random_hi),
                static_cast<unsigned long long>(random_lo));
  return buf;
}

std::string EncodeEnvelope(const ErrorEvent& event, const EventContext& context,
                           const std::string& event_id, SystemTime sent_at) {
  nlohmann::json payload = {
      {"event_id", event_id},
      {"timestamp", UtcMillis(event.time)},
      {"platform", "native"},
      {"level", event.level},
      {"logger", kSdkName},
      {"message", {{"formatted", event.message}}},
      {"server_name", context.server_name},
      {"release", context.release},
      {"environment", context.environment},
      {"tags", context.tags},
      {"extra", event.extra},
      {"sdk", {{"name", kSdkName}, {"version", kVersion}}},
  };
  std::string body = Dump(payload);
  nlohmann::json header = {{"event_id", event_id}, {"sent_at", UtcMillis(sent_at)}};
  nlohmann::json item = {{"type", "event"}, {"length", body.size()}};
  return StrCat(Dump(header), "\n", Dump(item), "\n", body, "\n");
}

}  // namespace fl::log
