// libFuzzer entry: Basic256Sha256 MSG chunks under fixed keys.
#include <cstddef>
#include <cstdint>

#include "opcua/fuzz/secure_chunk_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)fl::opcua::fuzz::DecodeSecureChunk(
      std::string_view(reinterpret_cast<const char*>(data), size))
      .ok();
  return 0;
}
