#include "log/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "common/strings.h"

namespace fl::log {
namespace {

// One backtrace_symbols line, "binary(mangled+0x1f) [0x...]", with the
// function name demangled when there is one.
std::string FrameText(const char* symbol) {
  std::string line = symbol;
  size_t open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
  std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return line;
  std::string text =
      StrCat(demangled, "  ", line.substr(0, open), line.substr(line.find(')', plus) + 1));
  std::free(demangled);
  return text;
}

}  // namespace

std::string CallingTaskStack() {
  constexpr int kMaxFrames = 32;
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  char** symbols = backtrace_symbols(frames, count);
  std::ostringstream thread_id;
  thread_id << std::this_thread::get_id();
  char name[32] = "";
  pthread_getname_np(pthread_self(), name, sizeof(name));
  std::string text = StrCat("task ", thread_id.str(), " (", name, "):");
  for (int i = 1; i < count; ++i) {  // frame 0 is this function
    text +=
        StrCat("\n  #", i - 1, " ", symbols != nullptr ? FrameText(symbols[i]) : std::string("?"));
  }
  std::free(symbols);
  return text;
}

}  // namespace fl::log
