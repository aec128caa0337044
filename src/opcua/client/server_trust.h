// Which certificate of the PLC a secure session trusts, and the pin file that
// keeps it (OPC 10000-4 §6.1.3: a client validates the server's certificate
// before it sends it anything secret):
//
//   - a configured certificate (the settings name a file): the certificate
//     of the selected endpoint must be exactly that one;
//   - otherwise the pin file, the one trust store of the gateway at a fixed
//     path (SystemPaths::TrustedPlcCertificateFile), which the service and
//     `check` use wherever they are started. The service trusts on first
//     use: the certificate of its first successful secure session is kept
//     there; from then on any other one is refused until a person accepts
//     it (PinServerCertificate, after FetchPresentedCertificate has shown it
//     to them: `check --trust`). `check` never trusts on first use: with
//     nothing trusted it tries no session (trusts_nothing()).
//
// Earlier versions kept the pin file in the service's working directory. A
// service start that finds no pin at the fixed path but one there
// (earlier_pin_file) adopts it once: it is copied to the fixed path (and
// left in place for an older version), with an info line, so that an
// upgrade never drops the certificate an operator accepted.
//
// A refusal happens before any session is created, so neither the user name
// nor the password reach a server that is not the trusted one.
//
// ServerTrust may be used from several threads at once (the start-up on the
// main thread, the client's event loop).
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_SERVER_TRUST_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_SERVER_TRUST_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/mutex.h"
#include "common/system_paths.h"
#include "opcua/client/client_log.h"
#include "opcua/secure/security_policy.h"
#include "opcua/secure/server_certificate.h"

namespace fl::opcua {

// The pin file's name: at the fixed path, and in the working directory of
// earlier versions.
inline constexpr char kPinnedServerCertificateFile[] = "trusted-plc.pem";
// The setting that names a configured certificate, as refusals name it.
inline constexpr char kServerCertificateSetting[] = "opcua_server_certificate";

struct ServerTrustOptions {
  std::string configured_file;  // PEM or DER; empty: the pin file
  std::string pin_file = SystemPaths().TrustedPlcCertificateFile();
  // A pin file an earlier version kept, adopted when `pin_file` does not
  // exist (the service: kPinnedServerCertificateFile in its working
  // directory); empty: none is looked for (`check`).
  std::string earlier_pin_file;
  ClientLog log;  // the adoption's lines
};

class ServerTrust {
 public:
  // Reads the configured certificate, or else the pin file when there is
  // one, or else adopts the earlier pin file when there is one (logging
  // "The trusted PLC certificate kept in <earlier> by an earlier version is
  // now kept in <pin file>: " and its description; when it cannot be written
  // there, a warning, and it is trusted for this process). Errors (the text of the line that ends
  // the start): the configured file is missing, unreadable or holds no
  // certificate ("Setting opcua_server_certificate: ..."); a pin file (or
  // earlier pin file) that holds no certificate.
  static Result<std::unique_ptr<ServerTrust>> Load(ServerTrustOptions options);

  // True while no certificate is configured or pinned: the service's first
  // session decides; `check` tries none.
  bool trusts_nothing() const;

  // OK when `presented` is the trusted certificate (the same DER bytes), or
  // when nothing is trusted yet. Otherwise the refusal, whose message names
  // the thumbprints of both (ThumbprintsText: "SHA-1 <hex>, SHA-256 <hex>")
  // and what to do:
  //   configured: "The PLC's certificate (<presented>) is not the one
  //     configured in opcua_server_certificate (<file>, <trusted>); no
  //     session was opened"
  //   pinned: "The PLC presents a certificate other than the trusted one
  //     (trusted <pinned>, kept in <pin file>; presented <presented>); no
  //     session was opened. If the PLC's certificate was renewed, accept it
  //     with `feeding-logger check --trust`"
  Status Check(const ServerCertificateInfo& presented) const;

  // After the first successful secure session: keeps `presented` in the pin
  // file when nothing is trusted yet (trust on first use) and trusts it from
  // now on. Returns whether it was pinned now; an error when the pin file
  // cannot be written (the certificate is then trusted for this process
  // only).
  Result<bool> PinOnFirstUse(const ServerCertificateInfo& presented);

  const std::string& pin_file() const { return options_.pin_file; }

 private:
  explicit ServerTrust(ServerTrustOptions options) : options_(std::move(options)) {}

  const ServerTrustOptions options_;
  mutable Mutex mu_;
  // None: the first session decides.
  std::optional<ServerCertificateInfo> trusted_ GUARDED_BY(mu_);
};

// Writes `der` as the pin file at `path`, replacing an earlier pin: through a
// new file beside it that is renamed over it (a symbolic link at `path` is
// replaced, never followed), mode 0644 (a certificate is public). Makes the
// directory (0755) when it is missing.
Status PinServerCertificate(const std::string& path, std::string_view der);

// The certificate the server at `endpoint_url` presents on the endpoint a
// secure session with the policy `required` would select (SelectSecureEndpoint),
// fetched over a short-lived plain connection. Errors: the endpoint query's,
// SelectSecureEndpoint's, or a certificate that does not parse.
Result<ServerCertificateInfo> FetchPresentedCertificate(const std::string& endpoint_url,
                                                        const SecurePolicySuite* required);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_SERVER_TRUST_H_
