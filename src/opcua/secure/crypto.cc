/*
 * Turns byte strings into digests, MACs, ciphertexts, signatures and RSA keys through OpenSSL,
 * with results returned as binary std::string values. Symmetric work in both directions runs
 * through one AES-CBC helper, and RSA encryption and decryption share one context builder, so a
 * change to either helper affects both sides. Keys enter through AdoptKey or out of a parsed
 * certificate and are then passed by const reference. OpenSSL contexts live only for one call, and
 * the calls that use them follow a fixed order: initialise, set padding or digest options, then
 * process data. Failures come back as status codes.
 */
#include "opcua/secure/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/strings.h"
#include "opcua/encoding/status_code.h"
#include "opcua/secure/openssl_handles.h"

namespace fl::opcua {
namespace {

// These deleters let unique_ptr release a context on each early return. The OpenSSL free functions
// accept null.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
// Chosen for a non-const std::string, giving OpenSSL a writable output buffer. The string must
// already have its full size, and the pointer is lost if it is resized.
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// An error for a failed OpenSSL call; the library's queue is emptied and
// only its reason text kept (never any data).
Error CryptoError(uint32_t code, std::string_view what) {
  // The reason must be read before the queue is cleared. Clearing keeps an old entry from being
  // reported as the cause of a later failure on the same thread.
  unsigned long e = ERR_peek_last_error();
  std::string reason = e != 0 && ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "";
  ERR_clear_error();
  return ErrorWithCode(code, reason.empty() ? std::string(what) : StrCat(what, ": ", reason));
}

// One routine for both directions; only the `encrypt` flag differs. The caller does any padding:
// 32 bytes of data pass and give 32 bytes back, while 20 bytes are refused before OpenSSL is
// called.
Result<std::string> AesCbc(bool encrypt, std::string_view key, std::string_view iv,
                           std::string_view data) {
  const EVP_CIPHER* cipher = key.size() == 32   ? EVP_aes_256_cbc()
                             : key.size() == 16 ? EVP_aes_128_cbc()
                                                : nullptr;
  if (cipher == nullptr || iv.size() != 16 || data.size() % 16 != 0) {
    return ErrorWithCode(kBadSecurityChecksFailed, "AES-CBC: bad key, IV or data length");
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(data.size(), '\0');
  int n = 0;
  // Padding is switched off after the init call, which sets up the context. With it off and whole
  // blocks as input, the update call writes all the output, so no final call is needed. Left on,
  // decryption would hold back the last block.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, Bytes(key), Bytes(iv), encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), Bytes(out), &n, Bytes(data), static_cast<int>(data.size())) !=
          1) {
    return CryptoError(kBadSecurityChecksFailed, "AES-CBC failed");
  }
  return out;
}

// Returns a context ready for repeated encrypt or decrypt calls, or null when a step fails. The
// error queue is left as it is, so the caller's CryptoError can still read the reason.
std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> RsaContext(const EvpKey& key, bool encrypt,
                                                      RsaPadding padding) {
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx) return nullptr;
  int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  if (init != 1) return nullptr;
  if (padding == RsaPadding::kPkcs1V15) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return nullptr;
    return ctx;
  }
  // The same digest serves OAEP and its MGF1 mask. Both peers have to agree on the two, or
  // decryption fails.
  const EVP_MD* md = padding == RsaPadding::kOaepSha256 ? EVP_sha256() : EVP_sha1();
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1) {
    return nullptr;
  }
  return ctx;
}

// Switches a signing or verifying context to PSS with MGF1 SHA-256.
bool UsePss(EVP_PKEY_CTX* ctx, int salt_length) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt_length) == 1;
}

}  // namespace

// A null `key` gives an EvpKey that tests false, so callers can wrap an OpenSSL result first and
// check it afterwards.
EvpKey AdoptKey(EVP_PKEY* key) { return EvpKey(key, EVP_PKEY_free); }

Result<std::string> RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (n > 0 && RAND_bytes(Bytes(bytes), static_cast<int>(n)) != 1) {
    return CryptoError(kBadInternalError, "no random bytes");
  }
  return bytes;
}

std::string Sha1(std::string_view data) {
  std::string out(20, '\0');
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), Bytes(out), &n, EVP_sha1(), nullptr);
  return out;
}

std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), Bytes(out), &n, EVP_sha256(), nullptr);
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  size_t n = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), Bytes(data),
            data.size(), Bytes(out), out.size(), &n);
  return out;
}

// Each round appends 32 bytes keyed by `secret`, then advances A(i) by hashing it again. For a
// length of 80, three rounds make 96 bytes and the last 16 are cut off. A length of 0 gives an
// empty string.
std::string PSha256(std::string_view secret, std::string_view seed, size_t length) {
  std::string out;
  std::string a = HmacSha256(secret, seed);  // A(1)
  while (out.size() < length) {
    out += HmacSha256(secret, StrCat(a, seed));
    a = HmacSha256(secret, a);
  }
  out.resize(length);
  return out;
}

Result<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv,
                                  std::string_view data) {
  return AesCbc(true, key, iv, data);
}

Result<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv,
                                  std::string_view data) {
  return AesCbc(false, key, iv, data);
}

size_t RsaKeyBytes(const EvpKey& key) { return static_cast<size_t>(EVP_PKEY_get_size(key.get())); }

size_t RsaPaddingOverhead(RsaPadding padding) {
  switch (padding) {
    case RsaPadding::kPkcs1V15:
      return 11;
    case RsaPadding::kOaepSha1:
      return 2 * 20 + 2;
    case RsaPadding::kOaepSha256:
      return 2 * 32 + 2;
  }
  // Reached only for a value outside the enumerators; it reports the largest overhead.
  return 2 * 32 + 2;
}

Result<std::string> RsaSign(const EvpKey& private_key, std::string_view data, RsaSignature scheme) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string sig(RsaKeyBytes(private_key), '\0');
  // Goes in as the buffer's capacity and comes back as the signature's real length, hence the
  // resize below.
  size_t n = sig.size();
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  // The order of these conditions matters: the init call fills in `pctx`, which UsePss then
  // changes before any data is signed. PKCS #1 v1.5 needs no extra setting, being the default for
  // RSA keys.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, private_key.get()) != 1 ||
      (scheme == RsaSignature::kPssSha256 && !UsePss(pctx, RSA_PSS_SALTLEN_DIGEST)) ||
      EVP_DigestSign(ctx.get(), Bytes(sig), &n, Bytes(data), data.size()) != 1) {
    return CryptoError(kBadInternalError, "RSA-SHA256 signing failed");
  }
  sig.resize(n);
  return sig;
}

Status RsaVerify(const EvpKey& public_key, std::string_view data, std::string_view signature,
                 RsaSignature scheme) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx ||
      EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, public_key.get()) != 1 ||
      (scheme == RsaSignature::kPssSha256 && !UsePss(pctx, RSA_PSS_SALTLEN_AUTO)) ||
      EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(data), data.size()) !=
          1) {
    // A mismatch can leave entries in OpenSSL's queue; they are dropped here and the caller gets
    // one fixed text.
    ERR_clear_error();
    return ErrorWithCode(kBadSecurityChecksFailed, "RSA-SHA256 signature does not verify");
  }
  return OkStatus();
}

Result<std::string> RsaEncrypt(const EvpKey& public_key, std::string_view plaintext,
                               RsaPadding padding) {
  const size_t key_bytes = RsaKeyBytes(public_key);
  const size_t overhead = RsaPaddingOverhead(padding);
  // Guards the unsigned subtraction below, which would otherwise wrap, and rules out a block of 0,
  // with which the loop would never advance.
  if (key_bytes <= overhead) return ErrorWithCode(kBadInternalError, "RSA key too small");
  const size_t block = key_bytes - overhead;
  auto ctx = RsaContext(public_key, true, padding);
  if (!ctx) return CryptoError(kBadInternalError, "RSA encryption set-up failed");
  std::string out;
  // With a 2048-bit key and kOaepSha1 a block holds 256 - 42 = 214 bytes, so 300 bytes are split
  // into 214 and 86 and become 512 bytes of ciphertext. Empty plaintext gives empty output.
  for (size_t at = 0; at < plaintext.size(); at += block) {
    std::string_view piece = plaintext.substr(at, block);
    std::string c(key_bytes, '\0');
    size_t n = c.size();
    if (EVP_PKEY_encrypt(ctx.get(), Bytes(c), &n, Bytes(piece), piece.size()) != 1) {
      return CryptoError(kBadInternalError, "RSA encryption failed");
    }
    out.append(c, 0, n);
  }
  return out;
}

Result<std::string> RsaDecrypt(const EvpKey& private_key, std::string_view ciphertext,
                               RsaPadding padding) {
  const size_t key_bytes = RsaKeyBytes(private_key);
  if (ciphertext.empty() || ciphertext.size() % key_bytes != 0) {
    return ErrorWithCode(
        kBadSecurityChecksFailed,
        StrCat("RSA: ", ciphertext.size(), " bytes are not whole blocks of ", key_bytes));
  }
  auto ctx = RsaContext(private_key, false, padding);
  if (!ctx) return CryptoError(kBadInternalError, "RSA decryption set-up failed");
  std::string out;
  for (size_t at = 0; at < ciphertext.size(); at += key_bytes) {
    std::string_view piece = ciphertext.substr(at, key_bytes);
    std::string p(key_bytes, '\0');
    // Set afresh for each block, because the call replaces the capacity with the number of
    // plaintext bytes recovered. That is usually less than the key size, so only `n` bytes are
    // appended.
    size_t n = p.size();
    if (EVP_PKEY_decrypt(ctx.get(), Bytes(p), &n, Bytes(piece), piece.size()) != 1) {
      return CryptoError(kBadSecurityChecksFailed, "RSA decryption failed");
    }
    out.append(p, 0, n);
  }
  return out;
}

Result<std::string> LeafCertificate(std::string_view der_chain) {
  const unsigned char* p = Bytes(der_chain);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der_chain.size())));
  if (!cert) return CryptoError(kBadCertificateInvalid, "malformed certificate");
  // Parsing moves `p` just past the first certificate, so the distance from the start is its
  // length. With a 900-byte certificate followed by others, the first 900 bytes are returned
  // unchanged.
  return std::string(der_chain.substr(0, static_cast<size_t>(p - Bytes(der_chain))));
}

Result<EvpKey> PublicKeyOfCertificate(std::string_view der) {
  const unsigned char* p = Bytes(der);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return CryptoError(kBadCertificateInvalid, "malformed certificate");
  // X509_get_pubkey returns a reference of its own, so the key outlives `cert`, which is freed on
  // return.
  EvpKey key = AdoptKey(X509_get_pubkey(cert.get()));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return ErrorWithCode(kBadCertificateInvalid, "the certificate's key is not RSA");
  }
  return key;
}

}  // namespace fl::opcua
