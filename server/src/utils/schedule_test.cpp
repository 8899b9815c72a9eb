// The scheduler on real threads: runs one at a time with the period counted
// from the end of each run, a stop signal that never blocks (also raised
// from inside the job), and a thread that ends once the current run is over.

#include "utils/schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "utils/sleep.h"

namespace utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a loaded machine may be slow, never faster than asked.
constexpr auto kEnd = 20s;

// A gate a job waits at until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ScheduleTest, PeriodCountsFromTheEndOfEachRunAndRunsNeverOverlap) {
  struct Run {
    Clock::time_point start, end;
  };
  std::mutex mu;
  std::vector<Run> runs;
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  const auto period = 80ms;
  const auto runTime = 150ms;  // longer than the period

  auto task = schedule(
      [&] {
        int now = ++inside;
        if (now > mostInside) mostInside = now;
        Run r{Clock::now(), {}};
        std::this_thread::sleep_for(runTime);
        r.end = Clock::now();
        --inside;
        std::lock_guard lock(mu);
        runs.push_back(r);
        if (runs.size() == 4) CurrentTask()->Stop();
      },
      period, 0ms);
  ASSERT_TRUE(task->Wait(kEnd));

  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(mostInside, 1);
  for (size_t i = 1; i < runs.size(); ++i) {
    // The pause after a run is the whole period, however long the run took.
    EXPECT_GE(runs[i].start - runs[i - 1].end, period) << "run " << i;
  }
}

TEST(ScheduleTest, InitialDelayComesBeforeTheFirstRun) {
  const auto started = Clock::now();
  std::atomic<int64_t> firstRunAfterMs{-1};
  auto task = schedule(
      [&] {
        firstRunAfterMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        CurrentTask()->Stop();
      },
      1h, 200ms);
  ASSERT_TRUE(task->Wait(kEnd));
  EXPECT_GE(firstRunAfterMs, 200);
}

// A stop raised from outside while the job runs: Stop returns at once, the
// run goes on to its end, and no further run starts.
TEST(ScheduleTest, StopDuringARunEndsTheTaskWhenTheRunIsOver) {
  Gate entered, release;
  std::atomic<int> runs{0};
  std::atomic<bool> runFinished{false};
  auto task = schedule(
      [&] {
        ++runs;
        entered.Open();
        release.Pass();
        runFinished = true;
      },
      0ms, 0ms);
  entered.Pass();
  task->Stop();  // would hang here if Stop waited for the run
  EXPECT_TRUE(task->Stopped());
  EXPECT_FALSE(task->Ended());
  EXPECT_FALSE(task->Wait(50ms));
  release.Open();
  ASSERT_TRUE(task->Wait(kEnd));
  EXPECT_TRUE(runFinished);
  EXPECT_EQ(runs, 1);
}

// The job stops its own task and goes on working: Stop does not block the
// job, the rest of the run is done, and the run is the last.
TEST(ScheduleTest, JobStoppingItsOwnTaskFinishesThatRun) {
  std::atomic<int> runs{0};
  std::atomic<bool> workAfterStop{false};
  auto task = schedule(
      [&] {
        if (++runs < 3) return;
        CurrentTask()->Stop();
        CurrentTask()->Stop();  // again: no effect, no block
        std::this_thread::sleep_for(50ms);
        workAfterStop = true;
      },
      10ms, 0ms);
  ASSERT_TRUE(task->Wait(kEnd));
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(workAfterStop);
}

// Waits between runs and the initial delay are cut short by a stop (no
// period is slept through), and a stop during the initial delay means no
// run at all.
TEST(ScheduleTest, StopWakesTheTaskFromItsWait) {
  std::atomic<int> runs{0};
  auto waiting = schedule([&] { ++runs; }, 24h, 0ms);
  auto delayed = schedule([&] { ++runs; }, 24h, 24h);
  while (runs == 0) std::this_thread::sleep_for(1ms);
  waiting->Stop();
  delayed->Stop();
  EXPECT_TRUE(waiting->Wait(kEnd));
  EXPECT_TRUE(delayed->Wait(kEnd));
  EXPECT_EQ(runs, 1);
}

TEST(ScheduleTest, JobIsReleasedBeforeTheEndIsReportedAndCurrentTaskIsPerThread) {
  auto held = std::make_shared<int>(7);
  StopSignal seenInside;
  std::mutex mu;
  auto task = schedule(
      [held, &seenInside, &mu] {
        std::lock_guard lock(mu);
        seenInside = CurrentTask();
        seenInside->Stop();
      },
      0ms, 0ms);
  ASSERT_TRUE(task->Wait(kEnd));
  EXPECT_EQ(held.use_count(), 1);  // the task's copy of the job is gone
  std::lock_guard lock(mu);
  EXPECT_EQ(seenInside, task);
  EXPECT_EQ(CurrentTask(), nullptr);  // not a task's thread
}

// A run that throws ends that run only; the task goes on.
TEST(ScheduleTest, ThrowingRunDoesNotEndTheTask) {
  std::atomic<int> runs{0};
  auto task = schedule(
      [&] {
        if (++runs == 1) throw std::runtime_error("hostile answer");
        CurrentTask()->Stop();
      },
      10ms, 0ms);
  ASSERT_TRUE(task->Wait(kEnd));
  EXPECT_EQ(runs, 2);
}

TEST(SleepTest, ShortSleepSwitchMakesEveryPauseOneTenthOfASecond) {
  auto t0 = Clock::now();
  sleep(24h, true);
  auto shortPause = Clock::now() - t0;
  EXPECT_GE(shortPause, 100ms);
  EXPECT_LT(shortPause, 1h);  // not the hour asked for (bound far above any load)

  t0 = Clock::now();
  sleep(250ms, false);
  EXPECT_GE(Clock::now() - t0, 250ms);
}

}  // namespace
}  // namespace utils
