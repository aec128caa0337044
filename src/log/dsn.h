// The DSN of the error collector (the `sentry_dsn` setting):
//
//   <scheme>://<public key>[:<secret key>]@<host>[:<port>][<path>]/<project id>
//
// for example https://0123abcd@errors.example.com/42. The scheme is http or
// https; the project id is a number. The public key authenticates every
// report (X-Sentry-Auth); a secret key is accepted for compatibility with old
// DSNs but never sent. Keys are credentials: they appear in no error text and
// no log line.
#ifndef FEEDING_LOGGER_LOG_DSN_H_
#define FEEDING_LOGGER_LOG_DSN_H_

#include <string>
#include <string_view>

#include "common/error.h"

namespace fl::log {

struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string host;        // a name, an IPv4 address or a bracketed IPv6 address
  std::string port;        // digits, or empty for the scheme's default
  std::string path;        // empty or "/..." without trailing slash
  std::string project_id;  // digits

  // <scheme>://<host>[:<port>]<path>/api/<project id>/envelope/
  std::string EnvelopeUrl() const;

  // The value of the X-Sentry-Auth header of every report.
  std::string AuthHeader() const;
};

// Parses a DSN; the error names what is wrong without repeating the DSN.
Result<Dsn> ParseDsn(std::string_view text);

}  // namespace fl::log

#endif  // FEEDING_LOGGER_LOG_DSN_H_
