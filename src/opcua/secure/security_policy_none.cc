#include "common/strings.h"
#include "opcua/encoding/status_code.h"
#include "opcua/secure/security_policy.h"

namespace fl::opcua {

namespace {

constexpr size_t kSequenceHeaderSize = 8;

class NoProtection : public ChunkProtection {
 public:
  size_t MaxBodySize(size_t chunk_size, size_t header_size) const override {
    size_t overhead = header_size + kSequenceHeaderSize;
    return chunk_size > overhead ? chunk_size - overhead : 0;
  }

  Status Seal(std::string* chunk, size_t) const override {
    BinaryWriter size;
    size.WriteUInt32(static_cast<uint32_t>(chunk->size()));
    chunk->replace(4, 4, size.data());
    return OkStatus();
  }

  Status Unseal(std::string*, size_t) const override { return OkStatus(); }
};

class NonePolicy : public SecurityPolicy {
 public:
  NonePolicy() : protection_(std::make_shared<NoProtection>()) {}

  std::string_view uri() const override { return kSecurityPolicyNoneUri; }
  MessageSecurityMode mode() const override { return MessageSecurityMode::kNone; }
  std::string sender_certificate() const override { return {}; }
  std::string receiver_thumbprint() const override { return {}; }
  Result<std::string> NewNonce() const override { return std::string(); }

  Status CheckServerHeader(std::string_view policy_uri, std::string_view,
                           std::string_view) const override {
    if (policy_uri != kSecurityPolicyNoneUri) {
      return ErrorWithCode(
          kBadSecurityPolicyRejected,
          StrCat("server answered with security policy \"", policy_uri, "\" on a None channel"));
    }
    return OkStatus();
  }

  const ChunkProtection& asymmetric_send() const override { return *protection_; }
  const ChunkProtection& asymmetric_receive() const override { return *protection_; }

  Result<SymmetricKeys> DeriveKeys(std::string_view, std::string_view) const override {
    return SymmetricKeys{protection_, protection_};
  }

  std::string server_certificate() const override { return {}; }
  Result<SignatureData> SignSession(std::string_view) const override { return SignatureData{}; }
  Status VerifySessionSignature(std::string_view, const SignatureData&) const override {
    return OkStatus();
  }

 private:
  std::shared_ptr<const NoProtection> protection_;
};

}  // namespace

std::shared_ptr<SecurityPolicy> NoneSecurityPolicy() { return std::make_shared<NonePolicy>(); }

}  // namespace fl::opcua
