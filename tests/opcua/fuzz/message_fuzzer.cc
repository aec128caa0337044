// libFuzzer entry: bytes as a server could send them.
#include <cstddef>
#include <cstdint>

#include "opcua/fuzz/message_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)fl::opcua::fuzz::DecodeWireMessage(
      std::string_view(reinterpret_cast<const char*>(data), size))
      .ok();
  return 0;
}
