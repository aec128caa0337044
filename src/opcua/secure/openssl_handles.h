// Owning handles for the OpenSSL objects the secure layer parses and builds:
// each frees its object with the matching OpenSSL call; and the text a memory
// BIO holds.
#ifndef FEEDING_LOGGER_OPCUA_SECURE_OPENSSL_HANDLES_H_
#define FEEDING_LOGGER_OPCUA_SECURE_OPENSSL_HANDLES_H_

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace fl::opcua {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// What the memory BIO `bio` holds, empty when nothing.
inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_SECURE_OPENSSL_HANDLES_H_
