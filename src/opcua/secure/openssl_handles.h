// Owning handles for the OpenSSL objects the secure layer parses and builds:
// each frees its object with the matching OpenSSL call.
#ifndef FEEDING_LOGGER_OPCUA_SECURE_OPENSSL_HANDLES_H_
#define FEEDING_LOGGER_OPCUA_SECURE_OPENSSL_HANDLES_H_

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <memory>

namespace fl::opcua {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_SECURE_OPENSSL_HANDLES_H_
