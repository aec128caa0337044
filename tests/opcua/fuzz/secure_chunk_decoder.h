// Runs bytes through the receiving side of a Basic256Sha256 MSG chunk under
// fixed keys (those derived from two fixed nonces): headers, AES-256-CBC
// decryption, the HMAC-SHA256 check, the padding check, the sequence header.
//
// The first byte picks what the rest is:
//   0      a chunk as it comes from the wire (encrypted, signed);
//   other  the plaintext of a chunk (headers, sequence header, body,
//          padding), which is signed and encrypted with the fixed keys
//          first, so that arbitrary padding reaches the padding check.
// Shared by the libFuzzer target and the corpus replay test.
#ifndef FEEDING_LOGGER_TESTS_OPCUA_FUZZ_SECURE_CHUNK_DECODER_H_
#define FEEDING_LOGGER_TESTS_OPCUA_FUZZ_SECURE_CHUNK_DECODER_H_

#include <string_view>

#include "common/error.h"

namespace fl::opcua::fuzz {

Status DecodeSecureChunk(std::string_view data);

}  // namespace fl::opcua::fuzz

#endif  // FEEDING_LOGGER_TESTS_OPCUA_FUZZ_SECURE_CHUNK_DECODER_H_
