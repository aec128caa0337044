#include "common/bounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace fl {
namespace {

TEST(BoundedQueueTest, OrderRoomAndClose) {
  BoundedQueue<int> queue(2);
  ASSERT_TRUE(queue.Push(1));
  ASSERT_TRUE(queue.Push(2));
  // A third push waits for room.
  std::future<bool> third = std::async(std::launch::async, [&] { return queue.Push(3); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(queue.Pop(), 1);
  EXPECT_TRUE(third.get());
  EXPECT_EQ(queue.size(), 2u);

  queue.Close();
  EXPECT_FALSE(queue.Push(4));
  EXPECT_EQ(queue.Pop(), 2);  // what is left is drained
  EXPECT_EQ(queue.Pop(), 3);
  EXPECT_EQ(queue.Pop(), std::nullopt);
}

}  // namespace
}  // namespace fl
