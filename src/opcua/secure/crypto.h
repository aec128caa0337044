// The cryptographic primitives of the secure channel policies (OPC 10000-6
// §6.7, OPC 10000-7 for each policy's algorithms), over OpenSSL 3's EVP
// interfaces. Pure functions of their inputs (apart from RandomBytes);
// safe to call from any thread. Error texts never contain key material.
#ifndef FEEDING_LOGGER_OPCUA_SECURE_CRYPTO_H_
#define FEEDING_LOGGER_OPCUA_SECURE_CRYPTO_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

typedef struct evp_pkey_st EVP_PKEY;  // NOLINT(readability-identifier-naming): OpenSSL's name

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

// AES-CBC without cipher padding, AES-128 or AES-256 by the key's length (16
// or 32 bytes): `data` must be a multiple of 16 bytes.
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

// The RSA signature schemes of the policies, both over SHA-256: PKCS #1 v1.5,
// and PSS with MGF1 SHA-256 and a salt as long as the digest (a server's PSS
// signature is accepted with any salt length).
enum class RsaSignature { kPkcs1V15Sha256, kPssSha256 };

// RsaVerify fails with BadSecurityChecksFailed when the signature does not
// match.
Result<std::string> RsaSign(const EvpKey& private_key, std::string_view data, RsaSignature scheme);
Status RsaVerify(const EvpKey& public_key, std::string_view data, std::string_view signature,
                 RsaSignature scheme);

// The RSA encryption paddings of the policies (OPC 10000-7): PKCS #1 v1.5,
// OAEP with SHA-1 and MGF1 SHA-1, OAEP with SHA-256 and MGF1 SHA-256.
enum class RsaPadding { kPkcs1V15, kOaepSha1, kOaepSha256 };

// Bytes of one RSA block that `padding` takes (11, 42, 66): a block holds
// key bytes minus these of plaintext.
size_t RsaPaddingOverhead(RsaPadding padding);

// RSA encryption block by block: the plaintext in pieces of at most key bytes
// minus the padding's overhead, each encrypted into one key-sized block; and
// its reverse, which fails with BadSecurityChecksFailed on anything but whole
// blocks that decrypt.
Result<std::string> RsaEncrypt(const EvpKey& public_key, std::string_view plaintext,
                               RsaPadding padding);
Result<std::string> RsaDecrypt(const EvpKey& private_key, std::string_view ciphertext,
                               RsaPadding padding);

// The first certificate of a DER chain (a server may send its chain in one
// ByteString).
Result<std::string> LeafCertificate(std::string_view der_chain);

// The public key of a DER certificate; an error unless it is RSA.
Result<EvpKey> PublicKeyOfCertificate(std::string_view der);

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_SECURE_CRYPTO_H_
