// The cryptographic primitives of the Basic256Sha256 policy (OPC 10000-6
// §6.7, OPC 10000-7 for the policy's algorithms), over OpenSSL 3's EVP
// interfaces. Pure functions of their inputs (apart from RandomBytes);
// safe to call from any thread. Error texts never contain key material.
#ifndef FEEDING_LOGGER_OPCUA_SECURE_CRYPTO_H_
#define FEEDING_LOGGER_OPCUA_SECURE_CRYPTO_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace fl::opcua {

// An OpenSSL key (public, or private with its public half); the functions
// below take RSA keys. Shared and immutable once made.
using EvpKey = std::shared_ptr<EVP_PKEY>;

// Takes ownership of `key` (from an OpenSSL call that returns a new one).
EvpKey AdoptKey(EVP_PKEY* key);

// `n` bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);

std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// P_SHA256(secret, seed) cut to `length` bytes (the TLS 1.2 PRF without label).
std::string PSha256(std::string_view secret, std::string_view seed, size_t length);

// AES-256-CBC without cipher padding: `data` must be a multiple of 16 bytes.
Result<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view data);
Result<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view data);

// The modulus size of an RSA key in bytes.
size_t RsaKeyBytes(const EvpKey& key);

// The one key-size rule of the channel policy and of the trust check: an RSA
// key of 2048 to 4096 bits, counted in bits (a 2047-bit key fills 256 bytes
// too, and is refused).
inline constexpr int kMinRsaKeyBits = 2048;
inline constexpr int kMaxRsaKeyBits = 4096;
inline bool IsUsableRsaKeySize(int bits) {
  return bits >= kMinRsaKeyBits && bits <= kMaxRsaKeyBits;
}

// RSA PKCS #1 v1.5 signatures with SHA-256; VerifySha256 fails with
// BadSecurityChecksFailed when the signature does not match.
Result<std::string> SignSha256(const EvpKey& private_key, std::string_view data);
Status VerifySha256(const EvpKey& public_key, std::string_view data, std::string_view signature);

// RSA-OAEP (SHA-1, MGF1-SHA-1), block by block: the plaintext in pieces of at
// most key bytes - 42, each encrypted into one key-sized block.
inline constexpr size_t kOaepSha1Overhead = 42;
Result<std::string> OaepEncrypt(const EvpKey& public_key, std::string_view plaintext);

// The RSA encryption paddings of the OPC UA security policies (OPC 10000-7):
// PKCS #1 v1.5 (11 bytes of overhead per block), OAEP with SHA-1 and MGF1
// SHA-1 (42), OAEP with SHA-256 and MGF1 SHA-256 (66).
enum class RsaPadding { kPkcs1V15, kOaepSha1, kOaepSha256 };

// RSA encryption block by block as OaepEncrypt, with `padding`.
Result<std::string> RsaEncrypt(const EvpKey& public_key, std::string_view plaintext,
                               RsaPadding padding);
Result<std::string> OaepDecrypt(const EvpKey& private_key, std::string_view ciphertext);

// The first certificate of a DER chain (a server may send its chain in one
// ByteString).
Result<std::string> LeafCertificate(std::string_view der_chain);

// The public key of a DER certificate; an error unless it is RSA.
Result<EvpKey> PublicKeyOfCertificate(std::string_view der);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_SECURE_CRYPTO_H_
