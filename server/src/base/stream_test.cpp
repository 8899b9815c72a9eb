// The state of subscriptions and iterators: a bounded queue and its end,
// waits that a stop request, room or the end releases, and the callbacks
// run at the end (label concurrency: run under ThreadSanitizer).

#include "base/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Stream, ClosedQueueHandsOutWhatIsQueuedThenEnds) {
  Stream<int> q(4);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  EXPECT_TRUE(q.Close(Error("connection lost")));
  EXPECT_FALSE(q.Close());  // the first close counts
  EXPECT_FALSE(q.Push(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);  // does not wait once closed and empty
  EXPECT_EQ(q.CloseError().Message(), "connection lost");
}

TEST(Stream, FullQueueWaitsForRoomInOrder) {
  Stream<int> q(2);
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

TEST(Stream, StopReleasesWaitingPushAndPop) {
  Stream<int> full(1);
  ASSERT_TRUE(full.Push(0));
  Stream<int> empty(1);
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

TEST(Stream, TryPushNeverWaits) {
  Stream<int> q(1);
  int item = 1;
  EXPECT_EQ(q.TryPush(item), Offer::kQueued);
  item = 2;
  EXPECT_EQ(q.TryPush(item), Offer::kFull);
  EXPECT_EQ(item, 2);  // stays with the caller
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.TryPush(item), Offer::kQueued);
  (void)q.Close();  // the first close
  item = 3;
  EXPECT_EQ(q.TryPush(item), Offer::kClosed);
  EXPECT_EQ(q.TryPop(), 2);  // queued before the end, still handed out
}

TEST(Stream, WaitClosedWakesAtTheEndWithItsError) {
  StreamEnd end;
  EXPECT_FALSE(end.WaitClosed(1ms));  // still open: the time passed
  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    (void)end.Close(Error("websocket: close 1006"));  // the first close
  });
  // Woken by the close, long before the bound.
  EXPECT_EQ(end.WaitClosed(60s).Message(), "websocket: close 1006");
  closer.join();
  EXPECT_TRUE(end.Closed());

  StreamEnd quiet;
  (void)quiet.Close();  // the first close
  EXPECT_FALSE(quiet.WaitClosed(60s));
}

TEST(Stream, CloseCallbacksRunOnceWithTheError) {
  StreamEnd end;
  std::vector<std::string> seen;
  end.OnClose([&](const Error& e) { seen.push_back("first " + e.Message()); });
  // A callback may use the stream: the lock is not held while it runs.
  end.OnClose([&](const Error& e) {
    seen.push_back("second " + e.Message() + (end.Closed() ? " closed" : " open"));
    EXPECT_FALSE(end.Close(Error("again")));
  });
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(end.Close(Error("gone")));
  EXPECT_FALSE(end.Close());
  // Registered after the end: runs at once.
  end.OnClose([&](const Error& e) { seen.push_back("late " + e.Message()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"first gone", "second gone closed", "late gone"}));
}

TEST(Stream, WaiterWakesOnlyOnceTheCloseCallbacksReturned) {
  StreamEnd end;
  std::atomic<bool> callback_done{false};
  end.OnClose([&](const Error&) {
    std::this_thread::sleep_for(50ms);  // a slow callback: the waiter must not pass it
    callback_done = true;
  });
  std::thread closer([&] { (void)end.Close(Error("gone")); });  // the first close
  EXPECT_EQ(end.WaitClosed(60s).Message(), "gone");
  EXPECT_TRUE(callback_done.load());
  closer.join();
}

TEST(Stream, CloseFromAnotherThreadReleasesEveryWaiter) {
  Stream<int> full(1);
  ASSERT_TRUE(full.Push(0));
  Stream<int> empty(1);
  std::atomic<int> callbacks{0};
  full.OnClose([&](const Error&) { ++callbacks; });
  bool pushed = true;
  std::optional<int> popped = 7;
  Error waited;
  std::thread pusher([&] { pushed = full.Push(1); });
  std::thread popper([&] { popped = empty.Pop(); });
  std::thread waiter([&] { waited = full.WaitClosed(60s); });
  std::this_thread::sleep_for(10ms);
  (void)full.Close(Error("stop"));  // the first close
  (void)empty.Close();              // the first close
  pusher.join();
  popper.join();
  waiter.join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(popped, std::nullopt);
  EXPECT_EQ(waited.Message(), "stop");
  EXPECT_EQ(callbacks.load(), 1);
}

}  // namespace
}  // namespace base
