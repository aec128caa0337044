#include "log/stack_trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace fl::log {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The binary is linked with -rdynamic, so gtest's exported frames carry
// their demangled names.
TEST(StackTraceTest, NamesTheTaskAndDemanglesItsFrames) {
  std::string trace;
  std::thread task([&] {
    pthread_setname_np(pthread_self(), "stack-probe");
    trace = CallingTaskStack();
  });
  task.join();
  EXPECT_THAT(trace, StartsWith("task "));
  EXPECT_THAT(trace, HasSubstr(" (stack-probe):\n  #0 "));

  std::string here = CallingTaskStack();
  EXPECT_THAT(here, HasSubstr("testing::Test::Run()"));
}

}  // namespace
}  // namespace fl::log
