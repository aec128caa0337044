/*
 * Turns the certificate a server presents, or one stored in a file, into facts a person can
 * compare and a key check the secure policies rely on. Both routes first cut the input down to its
 * leaf certificate with LeafCertificate. Inspection then keeps the leaf's exact bytes, hashes
 * those for the thumbprints and reads the remaining fields from the parsed form. The text and
 * key-check functions work on the resulting struct alone and never parse again. OpenSSL's
 * per-thread error queue is emptied after steps that may fail, so that stale entries are not
 * blamed on a later call.
 */
#include "opcua/secure/server_certificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include "common/strings.h"
#include "opcua/encoding/status_code.h"
#include "opcua/secure/crypto.h"
#include "opcua/secure/openssl_handles.h"

namespace fl::opcua {
namespace {

// A certificate file larger than this is not one.
constexpr std::streamsize kMaxCertificateFileBytes = 1 << 20;

// d2i_X509 advances the pointer it is given, hence the local `p`. It succeeds even if bytes follow
// the certificate, and yields null when the bytes do not parse.
X509Ptr ParseDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return cert;
}

std::string TimeText(const ASN1_TIME* t) {
  struct tm tm {};
  // The null test is not redundant: ASN1_TIME_to_tm takes a null time to mean the current time,
  // which would be reported as a validity bound.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "unknown";
  char out[32];
  strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return out;
}

std::string SubjectText(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Dropping ASN1_STRFLGS_ESC_MSB leaves non-ASCII letters as readable UTF-8 instead of \XX
  // escapes. Control characters are still escaped, so the subject stays on one line.
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0,
                     XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  return BioText(bio.get());
}

std::string FirstUri(X509* cert) {
  // The decoded list is a fresh copy owned here, null if the extension is absent or malformed.
  // GENERAL_NAMES_free accepts null, so both cases share one exit, and the URI is copied out
  // before the list goes.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  std::string uri;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_URI) {
      const ASN1_IA5STRING* s = name->d.uniformResourceIdentifier;
      uri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                 static_cast<size_t>(ASN1_STRING_length(s)));
      break;
    }
  }
  GENERAL_NAMES_free(names);
  return uri;
}

std::string HexThumbprint(std::string_view digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: with a signed char, a byte such as 0xf3 would give a
  // negative index into kHex. Bytes 0x0a 0xf3 become "0a:f3".
  for (unsigned char c : digest) {
    if (!out.empty()) out += ':';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

}  // namespace

Result<ServerCertificateInfo> InspectServerCertificate(std::string_view der_chain) {
  Result<std::string> leaf = LeafCertificate(der_chain);
  if (!leaf.ok()) {
    return ErrorWithCode(kBadCertificateInvalid, "the server certificate does not parse");
  }
  X509Ptr cert = ParseDer(*leaf);
  if (!cert) return ErrorWithCode(kBadCertificateInvalid, "the server certificate does not parse");
  ServerCertificateInfo info;
  // `cert` holds its own decoded data, so the leaf can be moved away here. Hashing info.der
  // afterwards makes the thumbprints cover the leaf alone, whatever else the chain contains.
  info.der = std::move(*leaf);
  info.sha1 = HexThumbprint(Sha1(info.der));
  info.sha256 = HexThumbprint(Sha256(info.der));
  info.subject = SubjectText(cert.get());
  info.not_before = TimeText(X509_get0_notBefore(cert.get()));
  info.not_after = TimeText(X509_get0_notAfter(cert.get()));
  info.application_uri = FirstUri(cert.get());
  // The key is borrowed from `cert` and must not be freed. If it cannot be decoded it is null,
  // key_type stays empty and key_bits 0, which CheckServerCertificateKey reports as "unreadable".
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  ERR_clear_error();
  if (key != nullptr) {
    int id = EVP_PKEY_get_base_id(key);
    info.key_type = id == EVP_PKEY_RSA ? "RSA" : OBJ_nid2sn(id) != nullptr ? OBJ_nid2sn(id) : "?";
    info.key_bits = EVP_PKEY_get_bits(key);
  }
  return info;
}

std::string ThumbprintsText(const ServerCertificateInfo& info) {
  return StrCat("SHA-1 ", info.sha1, ", SHA-256 ", info.sha256);
}

std::string DescribeServerCertificate(const ServerCertificateInfo& info) {
  return StrCat(ThumbprintsText(info), ", subject ",
                info.subject.empty() ? "(empty)" : info.subject, ", valid ", info.not_before,
                " to ", info.not_after, ", application URI ",
                info.application_uri.empty() ? "none" : info.application_uri);
}

Status CheckServerCertificateKey(const ServerCertificateInfo& info) {
  // The type is tested before the size because bit counts only compare within one kind: a 256-bit
  // elliptic curve key is refused for its type, not called a short RSA key.
  if (info.key_type != "RSA") {
    return ErrorWithCode(kBadCertificateInvalid,
                         StrCat("the server certificate's key is ",
                                info.key_type.empty() ? "unreadable" : info.key_type,
                                ", the secure policies take RSA"));
  }
  if (!IsUsableRsaKeySize(info.key_bits)) {
    return ErrorWithCode(kBadCertificateInvalid,
                         StrCat("the server certificate's RSA key has ", info.key_bits,
                                " bits; the secure policies take 2048 to 4096"));
  }
  return OkStatus();
}

Result<std::string> ReadCertificateFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(StrCat("cannot read ", path, ": ", strerror(errno)));
  // One byte more than the limit is requested so that an oversized file shows itself: 1048576
  // bytes pass, while a longer file fills all 1048577 and is refused below.
  std::string bytes(static_cast<size_t>(kMaxCertificateFileBytes) + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Only bad() is tested. A file shorter than the buffer sets eofbit and failbit on a normal read,
  // so testing fail() would reject ordinary certificates.
  if (in.bad()) return Error(StrCat("cannot read ", path, ": ", strerror(errno)));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > static_cast<size_t>(kMaxCertificateFileBytes)) {
    return Error(StrCat(path, " is too large for a certificate"));
  }
  // The marker is searched anywhere, not just at the start, because PEM files may carry
  // explanatory text before the first block.
  if (bytes.find("-----BEGIN") != std::string::npos) {
    // The DER bytes of the first CERTIFICATE block as written, not parsed and
    // encoded again: a certificate in a non-canonical encoding must compare
    // equal to the same bytes presented by the PLC.
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    std::optional<std::string> der;
    // Blocks of other kinds, such as a private key stored ahead of the certificate, are skipped.
    // The loop ends at the first CERTIFICATE block or when no further block can be read. Each
    // successful read allocates three buffers, which are released every round.
    while (!der) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long n = 0;
      if (PEM_read_bio(bio.get(), &name, &header, &data, &n) != 1) break;
      if (std::strcmp(name, PEM_STRING_X509) == 0 && n > 0) {
        der.emplace(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    ERR_clear_error();
    Result<std::string> leaf = der ? LeafCertificate(*der) : Error("no CERTIFICATE block");
    if (!leaf.ok()) return Error(StrCat("no PEM certificate in ", path));
    return leaf;
  }
  Result<std::string> leaf = LeafCertificate(bytes);
  if (!leaf.ok()) return Error(StrCat("no certificate (PEM or DER) in ", path));
  return leaf;
}

std::string CertificatePem(std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The empty header string means no header lines are written between the BEGIN line and the
  // base64 text.
  PEM_write_bio(bio.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return BioText(bio.get());
}

}  // namespace fl::opcua
