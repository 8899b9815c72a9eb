#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>

namespace http {
namespace {

using namespace std::chrono_literals;

// Waits (up to 10 s) until `n` of the pool's threads are asleep.
bool WaitAsleep(WorkerPool& pool, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.Asleep() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Jobs one after another, each submitted once every thread sleeps again,
// all run on one thread: the one that went idle last is woken, not the one
// asleep the longest.
TEST(WorkerPool, JobsOneAfterAnotherRunOnTheThreadThatWentIdleLast) {
  WorkerPool pool(8, 4);
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(WaitAsleep(pool, 8)) << "job " << i;
    std::promise<std::thread::id> ran;
    ASSERT_TRUE(pool.TrySubmit([&ran] { ran.set_value(std::this_thread::get_id()); }));
    auto id = ran.get_future();
    ASSERT_EQ(id.wait_for(10s), std::future_status::ready);
    threads.insert(id.get());
  }
  EXPECT_EQ(threads.size(), 1u);
}

// Every thread busy: the queue takes its bound and refuses the next job at
// once; a queued job is run by a thread that finishes, none being asleep;
// Stop drops what still waits.
TEST(WorkerPool, BusyThreadsQueueUpToTheBoundThenRefuseAndStopDropsTheQueue) {
  for (bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst ? "stopped while jobs wait" : "run to the end");
    WorkerPool pool(2, 1);
    std::latch started(2);
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(pool.TrySubmit([&started, go] {
        started.count_down();
        go.wait();
      }));
    }
    started.wait();
    std::atomic<int> queuedRan{0};
    EXPECT_TRUE(pool.TrySubmit([&queuedRan] { ++queuedRan; }));
    EXPECT_FALSE(pool.TrySubmit([&queuedRan] { queuedRan += 100; }));
    if (stopFirst) pool.Stop();
    release.set_value();
    if (stopFirst) {
      pool.Join();
      EXPECT_EQ(queuedRan.load(), 0);
      EXPECT_FALSE(pool.TrySubmit([] {}));
    } else {
      ASSERT_TRUE(WaitAsleep(pool, 2));
      EXPECT_EQ(queuedRan.load(), 1);
    }
  }
}

// Many submitters at once against few threads: each accepted job runs
// exactly once, none is lost between a wake-up and a thread finishing.
TEST(WorkerPool, ConcurrentSubmittersLoseNoJob) {
  WorkerPool pool(3, 1000);
  std::atomic<int> ran{0};
  std::atomic<int> accepted{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (pool.TrySubmit([&ran] { ++ran; })) ++accepted;
        if (i % 50 == 0) std::this_thread::sleep_for(100us);
      }
    });
  }
  for (auto& s : submitters) s.join();
  ASSERT_TRUE(WaitAsleep(pool, 3));
  EXPECT_EQ(ran.load(), accepted.load());
  EXPECT_GT(accepted.load(), 0);
}

}  // namespace
}  // namespace http
