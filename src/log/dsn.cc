/*
 * Splits the text of a Sentry DSN into its parts and builds the envelope URL and the auth header
 * from them. ParseDsn cuts from left to right and checks the parts against their allowed
 * characters, because the two builders join them without escaping. The first check that fails ends
 * the parse with an error, so a partly filled record is never returned.
 */
#include "log/dsn.h"

#include <cctype>

#include "common/host_port.h"
#include "common/strings.h"
#include "common/version.h"

namespace fl::log {
namespace {

Error Invalid(std::string_view what) { return Error(StrCat("invalid DSN: ", what)); }

// True for an empty text, so a part that must not be empty needs its own check.
bool AllOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// The cast is needed because isdigit is undefined for a negative char other than EOF, which a byte
// above 127 can be.
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool IsKeyChar(char c) { return IsAlnum(c) || c == '-' || c == '_'; }
bool IsHostChar(char c) { return IsAlnum(c) || c == '-' || c == '.'; }
bool IsIpv6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}
bool IsPathChar(char c) {
  return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string Dsn::EnvelopeUrl() const {
  return StrCat(scheme, "://", host, port.empty() ? "" : ":", port, path, "/api/", project_id,
                "/envelope/");
}

std::string Dsn::AuthHeader() const {
  return StrCat("Sentry sentry_version=7, sentry_client=", kClientName,
                ", sentry_key=", public_key);
}

Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Invalid("missing scheme");
  dsn.scheme = ToLower(text.substr(0, sep));
  if (dsn.scheme != "http" && dsn.scheme != "https") return Invalid("scheme must be http or https");
  std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos)
    return Invalid("unexpected query or fragment");

  // Looks backwards from the first slash, so an @ in the path does not end the key. With no slash
  // the whole rest is searched, and the missing project id is reported further down.
  size_t at = rest.rfind('@', rest.find('/'));
  if (at == std::string_view::npos) return Invalid("missing public key");
  std::string_view user = rest.substr(0, at);
  rest = rest.substr(at + 1);
  // What follows a colon is dropped; without a colon, find gives npos and the whole user part is
  // the key.
  std::string_view key = user.substr(0, user.find(':'));
  if (key.empty()) return Invalid("missing public key");
  if (!AllOf(key, IsKeyChar)) return Invalid("malformed public key");

  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Invalid("missing project id");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);
  Result<HostPort> host_port = ParseHostPort(authority);
  if (!host_port.ok()) return Error::Wrap("invalid DSN: ", host_port.error());
  const std::string& host = host_port->host;
  const bool ipv6 = host.find(':') != std::string::npos;
  if (!AllOf(host, ipv6 ? IsIpv6Char : IsHostChar)) return Invalid("malformed host");
  // The brackets keep the colons of an IPv6 host apart from the one before the port.
  dsn.host = ipv6 ? StrCat("[", host, "]") : host;
  // Port 0 counts as not given and is not stored.
  if (host_port->port != 0) dsn.port = std::to_string(host_port->port);

  // The last slash parts the prefix from the project id: /a/42 gives /a and 42, while /42 gives an
  // empty prefix, which is allowed.
  size_t last = path.rfind('/');
  std::string_view project = path.substr(last + 1);
  if (project.empty()) return Invalid("missing project id");
  if (!AllOf(project, IsDigit)) return Invalid("project id must be a number");
  std::string_view prefix = path.substr(0, last);
  // Dot segments at the end need their own tests, because the prefix stops before the last slash:
  // /a/../42 leaves /a/.., which /../ does not match.
  if (!AllOf(prefix, IsPathChar) || prefix.find("//") != std::string_view::npos ||
      prefix.find("/./") != std::string_view::npos ||
      prefix.find("/../") != std::string_view::npos || prefix.ends_with("/.") ||
      prefix.ends_with("/..")) {
    return Invalid("malformed path");
  }
  dsn.path = std::string(prefix);
  dsn.project_id = std::string(project);
  dsn.public_key = std::string(key);
  return dsn;
}

}  // namespace fl::log
