// One report for the error collector, and its wire form: an envelope with one
// event item, as posted to Dsn::EnvelopeUrl() with the content type
// "application/x-sentry-envelope".
#ifndef FEEDING_LOGGER_LOG_ERROR_EVENT_H_
#define FEEDING_LOGGER_LOG_ERROR_EVENT_H_

#include <cstdint>
#include <map>
#include <string>

#include "common/time_text.h"
#include "log/logger.h"

namespace fl::log {

// What the error-report hook hands over for one log entry.
struct ErrorEvent {
  SystemTime time;
  std::string level;  // "fatal", "error" or "warning"
  std::string message;
  Fields extra;  // the entry's fields
};

// What the client adds to every event.
struct EventContext {
  std::map<std::string, std::string> tags;
  std::string server_name;
  std::string release;
  std::string environment;
};

// A random (version 4) UUID made from two random 64-bit values, written as 32
// lower-case hex digits without hyphens.
std::string EventId(uint64_t random_hi, uint64_t random_lo);

// The envelope: a header line with the event id and `sent_at`, an item header
// line of type "event" with the payload length, and the event as JSON. Texts
// that are not valid UTF-8 have the bad bytes replaced by U+FFFD.
std::string EncodeEnvelope(const ErrorEvent& event, const EventContext& context,
                           const std::string& event_id, SystemTime sent_at);

}  // namespace fl::log

#endif  // FEEDING_LOGGER_LOG_ERROR_EVENT_H_
