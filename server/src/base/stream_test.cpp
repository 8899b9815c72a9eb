// The queue between deliveries and readers: its end, and waits that a stop
// request or room releases (label concurrency: run under ThreadSanitizer).

#include "contract/queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace bind {
namespace {

using namespace std::chrono_literals;

TEST(Queue, ClosedQueueHandsOutWhatIsQueuedThenEnds) {
  Queue<int> q(4);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  q.Close(base::Error("connection lost"));
  q.Close();  // the first close counts
  EXPECT_FALSE(q.Push(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);  // does not wait once closed and empty
  EXPECT_EQ(q.CloseError().Message(), "connection lost");
}

TEST(Queue, FullQueueWaitsForRoomInOrder) {
  Queue<int> q(2);
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.Push(i));
    q.Close();
  });
  int expect = 0;
  while (auto v = q.Pop()) {
    EXPECT_EQ(*v, expect++);
    EXPECT_LE(q.Size(), 2u);
  }
  producer.join();
  EXPECT_EQ(expect, 100);
  EXPECT_FALSE(q.CloseError());
}

TEST(Queue, StopReleasesWaitingPushAndPop) {
  Queue<int> full(1);
  ASSERT_TRUE(full.Push(0));
  Queue<int> empty(1);
  std::stop_source stop;
  bool pushed = true;
  std::optional<int> popped = 7;
  std::thread pusher([&] { pushed = full.Push(1, stop.get_token()); });
  std::thread popper([&] { popped = empty.Pop(stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  pusher.join();
  popper.join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(popped, std::nullopt);
  EXPECT_EQ(full.Size(), 1u);

  int item = 5;
  EXPECT_FALSE(full.PushFor(item, {}, 1ms));  // timed out: the item stays with the caller
  EXPECT_EQ(item, 5);
  EXPECT_EQ(empty.PopFor({}, 1ms), std::nullopt);
}

}  // namespace
}  // namespace bind
