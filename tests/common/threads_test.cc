#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>

#include "common/named_thread.h"
#include "common/notification.h"

namespace fl {
namespace {

using std::chrono::milliseconds;

// The name is there from the body's first line, and Join waits for the end,
// from any thread, also twice at once.
TEST(NamedThreadTest, NamedFromTheStartAndJoinedByWhoeverAsks) {
  std::string name;
  Notification release;
  std::atomic<bool> ended{false};
  NamedThread thread("worker-1", [&] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    release.WaitForNotification();
    ended = true;
  });
  NamedThread other_joiner("joiner", [&] { thread.Join(); });
  EXPECT_FALSE(thread.IsCurrent());
  release.Notify();
  thread.Join();
  EXPECT_TRUE(ended.load());
  other_joiner.Join();
  EXPECT_EQ(name, "worker-1");
  thread.Join();  // again: at once
}

TEST(NamedThreadTest, StartAgainAfterTheLastOneEnded) {
  NamedThread thread;
  thread.Join();  // none started: at once
  std::atomic<int> runs{0};
  for (int i = 0; i < 3; ++i) thread.Start("again", [&] { ++runs; });
  thread.Join();
  EXPECT_EQ(runs.load(), 3);
}

TEST(NamedThreadDeathTest, JoiningItselfIsABrokenInvariant) {
  EXPECT_DEATH(
      {
        NamedThread* self = nullptr;
        Notification started;
        NamedThread thread("self-join", [&] {
          started.WaitForNotification();
          self->Join();
        });
        self = &thread;
        started.Notify();
        thread.Join();
      },
      "a thread joins itself");
}

TEST(NotificationTest, OnceForEveryWaiterAndItsStopToken) {
  Notification n;
  std::stop_token token = n.token();
  std::atomic<int> callbacks{0};
  std::stop_callback on_stop(token, [&] { ++callbacks; });
  EXPECT_FALSE(n.HasBeenNotified());
  EXPECT_FALSE(n.WaitForNotificationWithTimeout(milliseconds(10)));
  EXPECT_FALSE(token.stop_requested());
  NamedThread waiter("waiter", [&] { n.WaitForNotification(); });
  n.Notify();
  n.Notify();  // changes nothing
  waiter.Join();
  EXPECT_TRUE(n.HasBeenNotified());
  EXPECT_TRUE(n.WaitForNotificationWithTimeout(milliseconds(0)));
  EXPECT_TRUE(token.stop_requested());
  EXPECT_EQ(callbacks.load(), 1);
}

TEST(PauseUnlessStoppedTest, EndsEarlyOnAStop) {
  std::stop_source stop;
  EXPECT_TRUE(PauseUnlessStopped(stop.get_token(), milliseconds(1)));
  NamedThread stopper("stopper", [&] { stop.request_stop(); });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(PauseUnlessStopped(stop.get_token(), std::chrono::hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(1));
  stopper.Join();
  EXPECT_FALSE(PauseUnlessStopped(stop.get_token(), milliseconds(0)));  // stopped before
}

}  // namespace
}  // namespace fl
