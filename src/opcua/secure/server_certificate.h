// The PLC's certificate as the client judges it before it trusts it:
//
//   - InspectServerCertificate: the facts a person compares when accepting a
//     certificate (SHA-1 and SHA-256 thumbprints, subject, validity,
//     application URI, key size) and DescribeServerCertificate, their
//     one-line text;
//   - CheckServerCertificateKey: what the secure policies need of it (an RSA key
//     of 2048 to 4096 bits);
//   - ReadCertificateFile: a certificate file in PEM or DER form.
//
// Expiry and the application URI are reported, never judged: PLC clocks are
// often wrong and PLC certificates are often self-signed with odd URIs.
// Pure functions; safe from any thread.
#ifndef FEEDING_LOGGER_OPCUA_SECURE_SERVER_CERTIFICATE_H_
#define FEEDING_LOGGER_OPCUA_SECURE_SERVER_CERTIFICATE_H_

#include <string>
#include <string_view>

#include "common/error.h"

namespace fl::opcua {

struct ServerCertificateInfo {
  std::string der;  // the leaf certificate
  // Thumbprints of `der`, lower-case hex, bytes joined by ':'. PLC engineering
  // tools show the SHA-1 one.
  std::string sha1;
  std::string sha256;
  std::string subject;     // one line, e.g. "O = plc-sim, CN = PLC"
  std::string not_before;  // UTC, "2024-05-14 10:00:00 UTC"
  std::string not_after;
  std::string application_uri;  // first URI of the subject alternative names; may be empty
  std::string key_type;         // "RSA", or the name of another key kind
  int key_bits = 0;
};

// The facts of the first certificate in `der_chain`. Errors: the bytes do not
// parse as an X.509 certificate (BadCertificateInvalid).
Result<ServerCertificateInfo> InspectServerCertificate(std::string_view der_chain);

// "SHA-1 <sha1>, SHA-256 <sha256>".
std::string ThumbprintsText(const ServerCertificateInfo& info);

// ThumbprintsText + ", subject <subject>, valid <not before> to <not after>,
// application URI <uri>" ("none" when the certificate names no URI).
std::string DescribeServerCertificate(const ServerCertificateInfo& info);

// The key is RSA of 2048 to 4096 bits, as the secure policies require
// (BadCertificateInvalid otherwise).
Status CheckServerCertificateKey(const ServerCertificateInfo& info);

// The DER of the first certificate in the file at `path`, which holds it in
// PEM or DER form. Errors name the path: unreadable, or no certificate in it.
Result<std::string> ReadCertificateFile(const std::string& path);

// `der` as one PEM block "CERTIFICATE".
std::string CertificatePem(std::string_view der);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_SECURE_SERVER_CERTIFICATE_H_
