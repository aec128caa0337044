// The secure policies, mode SignAndEncrypt (OPC 10000-6 §6.7.2 to §6.7.5):
//   OPN  signed with RSA SHA-256 (PKCS #1 v1.5 or PSS) by the sender's key,
//        encrypted with RSA-OAEP (SHA-1 or SHA-256) to the receiver's key,
//        block by block;
//   MSG/CLO signed with HMAC-SHA256 and encrypted with AES-CBC (256 or 128
//        bits) under keys derived with P_SHA256 from both nonces of the token.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/strings.h"
#include "opcua/encoding/binary.h"
#include "opcua/encoding/status_code.h"
#include "opcua/secure/crypto.h"
#include "opcua/secure/secure_chunk.h"
#include "opcua/secure/security_policy.h"

namespace fl::opcua {
namespace {

constexpr size_t kNonceSize = 32;
constexpr size_t kSigningKeySize = 32;
constexpr size_t kIvSize = 16;
constexpr size_t kAesBlock = 16;
constexpr size_t kHmacSize = 32;
constexpr size_t kMinKeyBytes = 2048 / 8;

Error ChecksFailed(std::string message) {
  return ErrorWithCode(kBadSecurityChecksFailed, std::move(message));
}

void WriteMessageSize(std::string* chunk, size_t message_size) {
  BinaryWriter size;
  size.WriteUInt32(static_cast<uint32_t>(message_size));
  chunk->replace(4, 4, size.data());
}

// Appends the padding (OPC 10000-6 §6.7.2.5) that brings what follows the
// headers in `*chunk`, plus the padding and `signature_size`, to a multiple
// of `block`: the PaddingSize byte, PaddingSize bytes of its value, and,
// when `extra_byte`, the ExtraPaddingSize byte holding the high byte.
void AppendPadding(std::string* chunk, size_t header_size, size_t block, size_t signature_size,
                   bool extra_byte) {
  size_t fixed = chunk->size() - header_size + 1 + (extra_byte ? 1 : 0) + signature_size;
  size_t padding = (block - fixed % block) % block;
  char low = static_cast<char>(padding & 0xff);
  chunk->append(padding + 1, low);
  if (extra_byte) chunk->push_back(static_cast<char>(padding >> 8));
}

// Checks the padding that ends `plain` (signature already removed) and
// returns its whole length, size bytes included.
Result<size_t> CheckPadding(std::string_view plain, size_t min_size, bool extra_byte) {
  size_t tail = extra_byte ? 2 : 1;
  if (plain.size() < min_size + tail) return ChecksFailed("chunk too short for its padding");
  size_t padding = static_cast<unsigned char>(plain[plain.size() - tail]);
  if (extra_byte) padding |= static_cast<size_t>(static_cast<unsigned char>(plain.back())) << 8;
  size_t total = padding + tail;
  if (plain.size() < min_size + total) return ChecksFailed("padding longer than the chunk");
  const char low = static_cast<char>(padding & 0xff);
  for (size_t i = plain.size() - total; i < plain.size() - (extra_byte ? 1 : 0); ++i) {
    if (plain[i] != low) return ChecksFailed("malformed padding");
  }
  return total;
}

// OPN chunks, both directions: what we send is signed with our private key
// and encrypted to the server's public key; what we receive is decrypted
// with our private key and verified with the server's public key.
class AsymmetricProtection : public ChunkProtection {
 public:
  AsymmetricProtection(const SecurePolicySuite& suite, EvpKey ours, EvpKey theirs)
      : suite_(suite), ours_(std::move(ours)), theirs_(std::move(theirs)) {}

  size_t MaxBodySize(size_t chunk_size, size_t header_size) const override {
    // What we send: blocks to the server's key, our signature.
    const size_t cipher = RsaKeyBytes(theirs_),
                 plain = cipher - RsaPaddingOverhead(suite_.asymmetric_encryption);
    if (chunk_size <= header_size) return 0;
    size_t room = (chunk_size - header_size) / cipher * plain;
    size_t overhead = kSequenceHeaderSize + RsaKeyBytes(ours_) + 1 + (cipher > kMinKeyBytes);
    return room > overhead ? room - overhead : 0;
  }

  Status Seal(std::string* chunk, size_t header_size) const override {
    const size_t cipher = RsaKeyBytes(theirs_),
                 plain = cipher - RsaPaddingOverhead(suite_.asymmetric_encryption);
    const size_t signature_size = RsaKeyBytes(ours_);
    AppendPadding(chunk, header_size, plain, signature_size, cipher > kMinKeyBytes);
    // MessageSize is the encrypted length, and it is signed.
    size_t blocks = (chunk->size() - header_size + signature_size) / plain;
    WriteMessageSize(chunk, header_size + blocks * cipher);
    FL_ASSIGN_OR_RETURN(std::string signature, RsaSign(ours_, *chunk, suite_.asymmetric_signature));
    chunk->append(signature);
    FL_ASSIGN_OR_RETURN(std::string encrypted,
                        RsaEncrypt(theirs_, std::string_view(*chunk).substr(header_size),
                                   suite_.asymmetric_encryption));
    chunk->resize(header_size);
    chunk->append(encrypted);
    return OkStatus();
  }

  Status Unseal(std::string* chunk, size_t header_size) const override {
    Result<std::string> plain = RsaDecrypt(ours_, std::string_view(*chunk).substr(header_size),
                                           suite_.asymmetric_encryption);
    if (!plain.ok()) return Error::Wrap("OPN chunk: ", plain.error());
    const size_t signature_size = RsaKeyBytes(theirs_);
    if (plain->size() < kSequenceHeaderSize + signature_size) {
      return ChecksFailed("OPN chunk too short for its signature");
    }
    std::string_view signature = std::string_view(*plain).substr(plain->size() - signature_size);
    chunk->resize(header_size);
    chunk->append(std::string_view(*plain).substr(0, plain->size() - signature_size));
    Status verified = RsaVerify(theirs_, *chunk, signature, suite_.asymmetric_signature);
    if (!verified.ok()) return Error::Wrap("OPN chunk: ", verified.error());
    FL_ASSIGN_OR_RETURN(size_t padding,
                        CheckPadding(std::string_view(*chunk).substr(header_size),
                                     kSequenceHeaderSize, RsaKeyBytes(ours_) > kMinKeyBytes));
    chunk->resize(chunk->size() - padding);
    return OkStatus();
  }

 private:
  const SecurePolicySuite suite_;
  EvpKey ours_;    // our private key
  EvpKey theirs_;  // the server's public key
};

// MSG/CLO chunks of one direction under one token's derived keys.
class SymmetricChunkProtection : public ChunkProtection {
 public:
  // `keys`: signing key, encrypting key of `encrypting_key_size`, IV.
  SymmetricChunkProtection(std::string_view keys, size_t encrypting_key_size)
      : signing_key_(keys.substr(0, kSigningKeySize)),
        encrypting_key_(keys.substr(kSigningKeySize, encrypting_key_size)),
        iv_(keys.substr(kSigningKeySize + encrypting_key_size, kIvSize)) {}

  size_t MaxBodySize(size_t chunk_size, size_t header_size) const override {
    if (chunk_size <= header_size) return 0;
    size_t room = (chunk_size - header_size) / kAesBlock * kAesBlock;
    size_t overhead = kSequenceHeaderSize + kHmacSize + 1;
    return room > overhead ? room - overhead : 0;
  }

  Status Seal(std::string* chunk, size_t header_size) const override {
    AppendPadding(chunk, header_size, kAesBlock, kHmacSize, false);
    WriteMessageSize(chunk, chunk->size() + kHmacSize);
    chunk->append(HmacSha256(signing_key_, *chunk));
    FL_ASSIGN_OR_RETURN(
        std::string encrypted,
        AesCbcEncrypt(encrypting_key_, iv_, std::string_view(*chunk).substr(header_size)));
    chunk->replace(header_size, std::string::npos, encrypted);
    return OkStatus();
  }

  Status Unseal(std::string* chunk, size_t header_size) const override {
    std::string_view sealed = std::string_view(*chunk).substr(header_size);
    if (sealed.size() % kAesBlock != 0 || sealed.size() < kSequenceHeaderSize + 1 + kHmacSize) {
      return ChecksFailed(
          StrCat("encrypted chunk part of ", sealed.size(), " bytes is not whole AES blocks"));
    }
    FL_ASSIGN_OR_RETURN(std::string plain, AesCbcDecrypt(encrypting_key_, iv_, sealed));
    chunk->replace(header_size, std::string::npos, plain);
    size_t signed_size = chunk->size() - kHmacSize;
    std::string expected =
        HmacSha256(signing_key_, std::string_view(*chunk).substr(0, signed_size));
    if (CRYPTO_memcmp(expected.data(), chunk->data() + signed_size, kHmacSize) != 0) {
      return ChecksFailed("chunk signature does not verify");
    }
    chunk->resize(signed_size);
    FL_ASSIGN_OR_RETURN(size_t padding, CheckPadding(std::string_view(*chunk).substr(header_size),
                                                     kSequenceHeaderSize, false));
    chunk->resize(chunk->size() - padding);
    return OkStatus();
  }

 private:
  const std::string signing_key_;
  const std::string encrypting_key_;
  const std::string iv_;
};

Status CheckKeySize(const SecurePolicySuite& suite, const EvpKey& key, std::string_view whose) {
  const int bits = EVP_PKEY_get_bits(key.get());
  if (!IsUsableRsaKeySize(bits)) {
    return ErrorWithCode(kBadCertificateInvalid, StrCat(whose, " RSA key has ", bits, " bits; ",
                                                        suite.name, " takes 2048 to 4096"));
  }
  return OkStatus();
}

class SecurePolicy : public SecurityPolicy {
 public:
  // `unusable`: why no channel can be opened (our pair did not load, the
  // server's certificate is not usable); then `server_key` may be null.
  SecurePolicy(const SecurePolicySuite& suite, std::string client_certificate, EvpKey client_key,
               std::string server_certificate, EvpKey server_key, Status unusable)
      : suite_(suite),
        unusable_(std::move(unusable)),
        client_certificate_(std::move(client_certificate)),
        client_thumbprint_(Sha1(client_certificate_)),
        server_certificate_(std::move(server_certificate)),
        server_thumbprint_(Sha1(server_certificate_)),
        client_key_(client_key),
        server_key_(server_key),
        asymmetric_(suite, client_key, server_key) {}

  std::string_view uri() const override { return suite_.uri; }
  MessageSecurityMode mode() const override { return MessageSecurityMode::kSignAndEncrypt; }
  std::string sender_certificate() const override { return client_certificate_; }
  std::string receiver_thumbprint() const override { return server_thumbprint_; }
  Result<std::string> NewNonce() const override {
    if (!unusable_.ok()) return unusable_.error();
    return RandomBytes(kNonceSize);
  }

  Status CheckServerHeader(std::string_view policy_uri, std::string_view sender_certificate,
                           std::string_view receiver_thumbprint) const override {
    if (policy_uri != suite_.uri) {
      return ErrorWithCode(kBadSecurityPolicyRejected,
                           StrCat("server answered with security policy \"", policy_uri, "\" on a ",
                                  suite_.name, " channel"));
    }
    Result<std::string> leaf = LeafCertificate(sender_certificate);
    if (!leaf.ok() || *leaf != server_certificate_) {
      return ChecksFailed("the server signed with another certificate than its endpoint's");
    }
    if (receiver_thumbprint != client_thumbprint_) {
      return ChecksFailed("the server encrypted to another certificate than ours");
    }
    return OkStatus();
  }

  const ChunkProtection& asymmetric_send() const override { return asymmetric_; }
  const ChunkProtection& asymmetric_receive() const override { return asymmetric_; }

  Result<SymmetricKeys> DeriveKeys(std::string_view client_nonce,
                                   std::string_view server_nonce) const override {
    if (server_nonce.size() != kNonceSize) {
      return ErrorWithCode(kBadNonceInvalid, StrCat("server nonce of ", server_nonce.size(),
                                                    " bytes, expected ", kNonceSize));
    }
    const size_t size = DerivedKeysSize(suite_);
    return SymmetricKeys{SymmetricProtection(suite_, PSha256(server_nonce, client_nonce, size)),
                         SymmetricProtection(suite_, PSha256(client_nonce, server_nonce, size))};
  }

  std::string server_certificate() const override { return server_certificate_; }

  Result<SignatureData> SignSession(std::string_view data) const override {
    FL_ASSIGN_OR_RETURN(std::string signature,
                        RsaSign(client_key_, data, suite_.asymmetric_signature));
    return SignatureData{std::string(suite_.signature_uri), std::move(signature)};
  }

  Status VerifySessionSignature(std::string_view data,
                                const SignatureData& signature) const override {
    if (signature.algorithm != suite_.signature_uri) {
      return ChecksFailed(StrCat("server signature algorithm \"", signature.algorithm,
                                 "\", expected ", suite_.signature_uri));
    }
    return RsaVerify(server_key_, data, signature.signature, suite_.asymmetric_signature);
  }

 private:
  const SecurePolicySuite suite_;
  const Status unusable_;
  const std::string client_certificate_;
  const std::string client_thumbprint_;
  const std::string server_certificate_;
  const std::string server_thumbprint_;
  const EvpKey client_key_;
  const EvpKey server_key_;
  const AsymmetricProtection asymmetric_;
};

}  // namespace

const SecurePolicySuite* FindSecurePolicy(std::string_view name_or_uri) {
  for (const SecurePolicySuite& suite : kSecurePolicies) {
    if (suite.name == name_or_uri || suite.uri == name_or_uri) return &suite;
  }
  return nullptr;
}

std::string ClientSignatureInput(std::string_view server_certificate,
                                 std::string_view server_nonce) {
  Result<std::string> leaf = LeafCertificate(server_certificate);
  return StrCat(leaf.ok() ? std::string_view(*leaf) : server_certificate, server_nonce);
}

std::string SecurePolicyNames() {
  std::string names;
  for (const SecurePolicySuite& suite : kSecurePolicies) {
    names += StrCat(names.empty() ? "" : ", ", suite.name);
  }
  return names;
}

size_t DerivedKeysSize(const SecurePolicySuite& suite) {
  return kSigningKeySize + suite.encrypting_key_size + kIvSize;
}

std::shared_ptr<const ChunkProtection> SymmetricProtection(const SecurePolicySuite& suite,
                                                           std::string_view keys) {
  return std::make_shared<SymmetricChunkProtection>(keys, suite.encrypting_key_size);
}

Result<std::shared_ptr<SecurityPolicy>> NewSecurePolicy(const SecurePolicySuite& suite,
                                                        std::string client_certificate,
                                                        EvpKey client_key,
                                                        std::string_view server_certificate) {
  Status unusable = OkStatus();
  if (client_key) {
    FL_RETURN_IF_ERROR(CheckKeySize(suite, client_key, "the client's"));
  } else {
    unusable = ErrorWithCode(kBadCertificateInvalid,
                             StrCat(suite.name, " needs a client certificate and private key"));
  }
  std::string server_leaf(server_certificate);
  EvpKey server_key;
  if (Result<std::string> leaf = LeafCertificate(server_certificate); !leaf.ok()) {
    unusable = Error::Wrap("the server certificate: ", leaf.error());
  } else if (Result<EvpKey> key = PublicKeyOfCertificate(*leaf); !key.ok()) {
    unusable = Error::Wrap("the server certificate: ", key.error());
  } else if (Status size = CheckKeySize(suite, *key, "the server's"); !size.ok()) {
    unusable = size;
  } else {
    server_leaf = std::move(*leaf);
    server_key = std::move(*key);
  }
  return std::shared_ptr<SecurityPolicy>(std::make_shared<SecurePolicy>(
      suite, std::move(client_certificate), std::move(client_key), std::move(server_leaf),
      std::move(server_key), std::move(unusable)));
}

}  // namespace fl::opcua
