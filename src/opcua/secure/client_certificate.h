// The client's certificate for a secure session: a new RSA key and a
// self-signed X.509 v3 certificate written as PEM files at every secure
// start, and the loading of such a pair.
//
// Certificate: random 128-bit serial; subject and issuer only the
// organisation kCertificateOrganization; valid from now for 365 days; key
// usage (critical) digital signature, content commitment, key and data
// encipherment, certificate signing; extended key usage server then client
// authentication; basic constraints (critical) not a CA; subject alternative
// names from the host list (DNS names, then IP addresses, then URIs); signed
// with SHA-256 by its own key. No other extensions.
//
// Files: the certificate file is created 0666 less the umask and truncated;
// the key file ("RSA PRIVATE KEY", PKCS #1) always ends up 0600 and owned by
// the calling user, even when an earlier file had wider permission bits: the
// key goes into a new 0600 file that replaces the old one. In a directory
// where no new file can be made, an existing regular key file (not a
// symbolic link) is made 0600 and rewritten in place.
//
// Plain functions; not for concurrent use on the same files.
#ifndef FEEDING_LOGGER_OPCUA_SECURE_CLIENT_CERTIFICATE_H_
#define FEEDING_LOGGER_OPCUA_SECURE_CLIENT_CERTIFICATE_H_

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "opcua/secure/crypto.h"

namespace fl::opcua {

inline constexpr char kCertificateOrganization[] = "Tarvo Feeding Logger";
inline constexpr int kDefaultRsaBits = 2048;

struct CertificateRequest {
  std::string host;       // comma-separated names, addresses and URIs; required
  int rsa_bits = 0;       // 0: kDefaultRsaBits
  std::string cert_file;  // empty: "cert.pem"
  std::string key_file;   // empty: "key.pem"
};

// Writes a new key and certificate. `info` receives the lines worth an info
// log entry ("wrote %s\n", and "failed to open %s for writing: %s" when the
// key file cannot be opened: then the certificate stays written, the key file
// untouched, and the call still succeeds). Errors carry the text of the
// failed step, e.g. "Missing required host parameter",
// "failed to generate private key: %s", "failed to open %s for writing: %s".
Status GenerateClientCertificate(const CertificateRequest& request,
                                 const std::function<void(std::string)>& info);

// A loaded certificate (DER of the first certificate in the file) and its
// private key, of any kind.
struct KeyPair {
  std::string certificate;
  EvpKey private_key;  // of any kind; see IsRsaKey
};

// Loads the PEM certificate and key files as a pair; fails when either does
// not load or the key does not belong to the certificate.
Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file);

bool IsRsaKey(const EvpKey& key);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_SECURE_CLIENT_CERTIFICATE_H_
