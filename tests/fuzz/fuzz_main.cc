// libFuzzer entry of the target of targets.h named by FL_FUZZ_TARGET.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/targets.h"

namespace {

const fl::fuzz::FuzzTarget& Target() {
  static const fl::fuzz::FuzzTarget* target = [] {
    for (const fl::fuzz::FuzzTarget& t : fl::fuzz::kFuzzTargets) {
      if (std::string_view(t.name) == FL_FUZZ_TARGET) return &t;
    }
    std::abort();  // a build fault: no such target
  }();
  return *target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)Target().entry(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
