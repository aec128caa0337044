#include "log/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "common/strings.h"

namespace fl::log {
namespace {

std::string Hex(uintptr_t value) {
  char text[2 + 2 * sizeof(uintptr_t) + 1];
  std::snprintf(text, sizeof(text), "0x%" PRIxPTR, value);
  return text;
}

// The function name, demangled when it is a C++ one.
std::string FunctionName(const char* symbol) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return symbol;
  std::string name = demangled;
  std::free(demangled);
  return name;
}

std::string FrameText(void* address) {
  const auto pc = reinterpret_cast<uintptr_t>(address);
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return Hex(pc);
  const char* slash = std::strrchr(info.dli_fname, '/');
  std::string text = StrCat(slash != nullptr ? slash + 1 : info.dli_fname, "+",
                            Hex(pc - reinterpret_cast<uintptr_t>(info.dli_fbase)));
  if (info.dli_sname != nullptr) text += StrCat(" ", FunctionName(info.dli_sname));
  return text;
}

}  // namespace

std::string CallingThreadStack() {
  constexpr int kMaxFrames = 32;
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  std::ostringstream thread_id;
  thread_id << std::this_thread::get_id();
  char name[32] = "";
  pthread_getname_np(pthread_self(), name, sizeof(name));
  std::string text = StrCat("task ", thread_id.str(), " (", name, "):");
  for (int i = 1; i < count; ++i) {  // frame 0 is this function
    text += StrCat("\n  #", i - 1, " ", FrameText(frames[i]));
  }
  return text;
}

}  // namespace fl::log
