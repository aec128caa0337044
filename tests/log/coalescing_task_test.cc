#include "log/coalescing_task.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace fl::log {
namespace {

// Work whose first pass blocks until released, so requests can be made while
// it runs.
struct GatedWork {
  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    ++passes;
    cv.notify_all();
    cv.wait(lock, [this] { return released; });
  }
  void WaitForPasses(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return passes >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  bool released = false;
};

TEST(CoalescingTaskTest, RequestsWhileOneWaitsAreMergedIntoIt) {
  GatedWork work;
  CoalescingTask task("test-task", [&work] { work.Run(); });
  task.Request();
  work.WaitForPasses(1);
  for (int i = 0; i < 5; ++i) task.Request();  // one waits in the slot, the rest merge into it
  work.Release();
  task.WaitIdle();
  EXPECT_EQ(work.passes, 2);

  task.Request();
  task.WaitIdle();
  EXPECT_EQ(work.passes, 3);
}

}  // namespace
}  // namespace fl::log
