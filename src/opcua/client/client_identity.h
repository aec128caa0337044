// How this client names itself to OPC UA servers, and the client parameters
// the process declares with fixed values (it never parses its command line).
//
// The application URI is also the URI entry of the client certificate of a
// secure session; the two must stay equal.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_CLIENT_IDENTITY_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_CLIENT_IDENTITY_H_

#include <chrono>

namespace fl::opcua {

inline constexpr char kClientApplicationUri[] = "urn:tarvo:feeding-logger";
inline constexpr char kClientProductUri[] = "urn:tarvo:feeding-logger:product";
inline constexpr char kClientApplicationName[] = "Tarvo Feeding Logger";
// Followed by the current time in nanoseconds since the Unix epoch.
inline constexpr char kSessionNamePrefix[] = "feeding-logger-session-";

// Client parameters, declared as process options with these values:
//   "cert"     Path to cert.pem. Required for security mode/policy != None
//   "key"      Path to private key.pem. Required for security mode/policy != None
//   "gen-cert" Generate a new certificate
//   "app-uri"  Application URI (kClientApplicationUri)
//   "interval" subscription interval
inline constexpr char kCertFile[] = "cert.pem";
inline constexpr char kKeyFile[] = "key.pem";
inline constexpr bool kGenerateCert = true;
inline constexpr std::chrono::milliseconds kSubscriptionInterval{1000};

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_CLIENT_IDENTITY_H_
