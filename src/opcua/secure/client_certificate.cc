#include "opcua/secure/client_certificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/strings.h"
#include "opcua/secure/openssl_handles.h"

namespace fl::opcua {
namespace {

constexpr long kValiditySeconds = 365L * 24 * 60 * 60;
constexpr int kSerialBytes = 16;  // uniform in [0, 2^128)

std::string OpenSslReason() {
  unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown OpenSSL error";
}

// Keys are never protected by a passphrase here; never prompt for one.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Whether a URL parser would take `piece` as a URI reference: nearly every
// text is one (a plain name or address is a relative reference); refused are
// control characters, broken %-escapes, and an empty scheme (a leading ':').
bool ParsesAsUri(std::string_view piece) {
  if (!piece.empty() && piece.front() == ':') return false;
  for (size_t i = 0; i < piece.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(piece[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '%' && (i + 2 >= piece.size() || !isxdigit(static_cast<unsigned char>(piece[i + 1])) ||
                     !isxdigit(static_cast<unsigned char>(piece[i + 2])))) {
      return false;
    }
  }
  return true;
}

// The subject alternative names of `host`: DNS names, then IP addresses,
// then URIs, each in the order of the pieces.
Status AddAltNames(X509* cert, const std::string& host) {
  std::vector<std::string> dns, uris;
  std::vector<std::string> ips;  // binary
  for (const std::string& piece : Split(host, ',')) {
    unsigned char addr[16];
    if (inet_pton(AF_INET, piece.c_str(), addr) == 1) {
      ips.emplace_back(reinterpret_cast<char*>(addr), 4);
    } else if (inet_pton(AF_INET6, piece.c_str(), addr) == 1) {
      ips.emplace_back(reinterpret_cast<char*>(addr), 16);
    } else {
      dns.push_back(piece);
    }
    if (ParsesAsUri(piece)) uris.push_back(piece);
  }
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  auto add = [&](int type, const std::string& value) {
    ASN1_STRING* s =
        ASN1_STRING_type_new(type == GEN_IPADD ? V_ASN1_OCTET_STRING : V_ASN1_IA5STRING);
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_STRING_set(s, value.data(), static_cast<int>(value.size()));
    GENERAL_NAME_set0_value(name, type, s);
    sk_GENERAL_NAME_push(names, name);
  };
  for (const std::string& d : dns) add(GEN_DNS, d);
  for (const std::string& ip : ips) add(GEN_IPADD, ip);
  for (const std::string& u : uris) add(GEN_URI, u);
  int ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  if (ok != 1) return FatalLineError(StrCat("Failed to create certificate: ", OpenSslReason()));
  return OkStatus();
}

Status AddExtension(X509* cert, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
  bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  if (!ok) return FatalLineError(StrCat("Failed to create certificate: ", OpenSslReason()));
  return OkStatus();
}

Result<X509Ptr> MakeCertificate(const EvpKey& key, const std::string& host) {
  X509Ptr cert(X509_new());
  std::string serial_bytes(kSerialBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(serial_bytes.data()), kSerialBytes) != 1) {
    return Error(StrCat("failed to generate serial number: ", OpenSslReason()));
  }
  BIGNUM* serial =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial_bytes.data()), kSerialBytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  X509_set_version(cert.get(), X509_VERSION_3);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(kCertificateOrganization), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
  X509_set_pubkey(cert.get(), key.get());
  FL_RETURN_IF_ERROR(AddExtension(cert.get(), NID_key_usage,
                                  "critical,digitalSignature,nonRepudiation,keyEncipherment,"
                                  "dataEncipherment,keyCertSign"));
  FL_RETURN_IF_ERROR(AddExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth"));
  FL_RETURN_IF_ERROR(AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"));
  FL_RETURN_IF_ERROR(AddAltNames(cert.get(), host));
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return FatalLineError(StrCat("Failed to create certificate: ", OpenSslReason()));
  }
  return cert;
}

Status WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(StrCat("failed to write data to ", path, ": ", strerror(errno)));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

Status WriteAndClose(int fd, const std::string& path, std::string_view data) {
  Status written = WriteAll(fd, path, data);
  int closed = close(fd);
  FL_RETURN_IF_ERROR(written);
  if (closed != 0) return Error(StrCat("error closing ", path, ": ", strerror(errno)));
  return OkStatus();
}

// Rewrites the existing key file at `path` in place, for a directory where no
// new file can be made: never through a symbolic link, only a regular file,
// and made 0600 before the key goes in (a file whose mode we may not change
// gets no key).
Status RewriteKeyFileInPlace(const std::string& path, std::string_view pem) {
  int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error(StrCat("failed to open ", path, " for writing: ", strerror(errno)));
  struct stat st {};
  Status s = OkStatus();
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    s = Error(StrCat("failed to open ", path, " for writing: not a regular file"));
  } else if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0) {
    s = Error(StrCat("failed to open ", path, " for writing: ", strerror(errno)));
  }
  if (!s.ok()) {
    close(fd);
    return s;
  }
  return WriteAndClose(fd, path, pem);
}

// The key goes into a fresh file created 0600 beside `path`, which then
// replaces `path`: whatever mode or owner an earlier file had, the new key is
// never readable by others, not even for a moment. Where the directory takes
// no new file (read-only), the existing file is rewritten in place instead.
Status ReplaceKeyFile(const std::string& path, std::string_view pem) {
  std::string tmp = StrCat(path, ".tmp-XXXXXX");
  int fd = mkstemp(tmp.data());  // 0600, ours
  if (fd < 0) return RewriteKeyFileInPlace(path, pem);
  Status s = WriteAndClose(fd, path, pem);
  if (s.ok() && rename(tmp.c_str(), path.c_str()) != 0) {
    s = Error(StrCat("failed to write data to ", path, ": ", strerror(errno)));
  }
  if (!s.ok()) unlink(tmp.c_str());
  return s;
}

}  // namespace

bool IsRsaKey(const EvpKey& key) {
  return key != nullptr && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
}

Status GenerateClientCertificate(const CertificateRequest& request,
                                 const std::function<void(std::string)>& info) {
  if (request.host.empty()) return FatalLineError("Missing required host parameter");
  const int bits = request.rsa_bits == 0 ? kDefaultRsaBits : request.rsa_bits;
  const std::string cert_file = request.cert_file.empty() ? "cert.pem" : request.cert_file;
  const std::string key_file = request.key_file.empty() ? "key.pem" : request.key_file;

  EvpKey key = AdoptKey(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!key) return Error(StrCat("failed to generate private key: ", OpenSslReason()));
  FL_ASSIGN_OR_RETURN(X509Ptr cert, MakeCertificate(key, request.host));

  BioPtr cert_pem(BIO_new(BIO_s_mem()));
  BioPtr key_pem(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cert_pem.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return FatalLineError(StrCat("Failed to create certificate: ", OpenSslReason()));
  }

  int fd = open(cert_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Error(StrCat("failed to open ", cert_file, " for writing: ", strerror(errno)));
  }
  FL_RETURN_IF_ERROR(WriteAndClose(fd, cert_file, BioText(cert_pem.get())));
  info(StrCat("wrote ", cert_file, "\n"));

  // Opening the key file where it is first keeps its failure what it always
  // was (a read-only key file refuses the new key); the key itself goes in
  // through ReplaceKeyFile.
  fd = open(key_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    info(StrCat("failed to open ", key_file, " for writing: ", strerror(errno)));
    return OkStatus();
  }
  close(fd);
  FL_RETURN_IF_ERROR(ReplaceKeyFile(key_file, BioText(key_pem.get())));
  info(StrCat("wrote ", key_file, "\n"));
  return OkStatus();
}

Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  BioPtr cert_bio(BIO_new_file(cert_file.c_str(), "r"));
  X509Ptr cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    ERR_clear_error();
    return Error(StrCat("no PEM certificate in ", cert_file));
  }
  BioPtr key_bio(BIO_new_file(key_file.c_str(), "r"));
  EvpKey key = AdoptKey(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!key) {
    ERR_clear_error();
    return Error(StrCat("no PEM private key in ", key_file));
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("private key does not match public key");
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return Error(StrCat("cannot encode the certificate of ", cert_file));
  KeyPair pair{std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)), std::move(key)};
  OPENSSL_free(der);
  return pair;
}

}  // namespace fl::opcua
