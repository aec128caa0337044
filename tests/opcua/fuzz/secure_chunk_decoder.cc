#include "opcua/fuzz/secure_chunk_decoder.h"

#include <memory>
#include <string>

#include "opcua/secure/crypto.h"
#include "opcua/secure/secure_chunk.h"
#include "opcua/secure/security_policy.h"

namespace fl::opcua::fuzz {
namespace {

// The server's keys of a channel whose client nonce is 32 'c' bytes and
// whose server nonce is 32 's' bytes.
const std::string& ServerKeys() {
  static const std::string keys = PSha256(std::string(32, 'c'), std::string(32, 's'), 80);
  return keys;
}

// Message header, secure channel id and token id of a MSG/CLO chunk.
constexpr size_t kSymmetricHeaderSize = 16;

// Signs and encrypts a plaintext chunk (headers first, padding included) as
// the server would, after setting its MessageSize.
Status Seal(std::string* chunk) {
  if (chunk->size() < kSymmetricHeaderSize) return Error("plaintext shorter than the headers");
  const std::string& keys = ServerKeys();
  uint32_t size = static_cast<uint32_t>(chunk->size() + 32);
  for (int i = 0; i < 4; ++i) (*chunk)[4 + i] = static_cast<char>(size >> (8 * i));
  chunk->append(HmacSha256(keys.substr(0, 32), *chunk));
  FL_ASSIGN_OR_RETURN(std::string encrypted,
                      AesCbcEncrypt(keys.substr(32, 32), keys.substr(64, 16),
                                    std::string_view(*chunk).substr(kSymmetricHeaderSize)));
  chunk->replace(kSymmetricHeaderSize, std::string::npos, encrypted);
  return OkStatus();
}

}  // namespace

Status DecodeSecureChunk(std::string_view data) {
  static const std::shared_ptr<const ChunkProtection> protection =
      SymmetricProtection(kSecurePolicies[0], ServerKeys());
  if (data.empty()) return Error("empty input");
  std::string chunk(data.substr(1));
  if (data[0] != 0) FL_RETURN_IF_ERROR(Seal(&chunk));
  size_t header_size = 0;
  FL_ASSIGN_OR_RETURN(ChunkHeaders headers, DecodeChunkHeaders(chunk, &header_size));
  if (headers.frame.type == MessageType::kOpen) return Error("OPN chunks are not symmetric");
  FL_RETURN_IF_ERROR(protection->Unseal(&chunk, header_size));
  std::string_view body;
  return DecodeSequenceHeader(chunk, header_size, &body).status();
}

}  // namespace fl::opcua::fuzz
