#include "log/stack_trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>

namespace fl::log {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The file name of this test program.
std::string ProgramName() {
  char path[PATH_MAX] = "";
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string exe(path, n > 0 ? static_cast<size_t>(n) : 0);
  return exe.substr(exe.rfind('/') + 1);
}

// The program exports no names: its frames are module and offset, for
// addr2line. The C library's exported functions are named.
TEST(StackTraceTest, NamesTheTaskAndGivesModuleAndOffsetPerFrame) {
  std::string trace;
  std::thread task([&] {
    pthread_setname_np(pthread_self(), "stack-probe");
    trace = CallingThreadStack();
  });
  task.join();
  EXPECT_THAT(trace, StartsWith("task "));
  EXPECT_THAT(trace, HasSubstr(" (stack-probe):\n  #0 " + ProgramName() + "+0x"));
  // A shared library's frame follows the program's (where the unwinder
  // stops depends on the machine: on armhf at the C++ library's thread
  // start, elsewhere in the C library).
  EXPECT_THAT(trace, ContainsRegex("\n  #[0-9]+ lib[a-z+_]+\\.so\\.[0-9]+\\+0x[0-9a-f]+"));

  std::string here = CallingThreadStack();
  EXPECT_THAT(here, ContainsRegex("\n  #[0-9]+ libc\\.so\\.6\\+0x[0-9a-f]+ __libc_start_main"))
      << here;
}

}  // namespace
}  // namespace fl::log
