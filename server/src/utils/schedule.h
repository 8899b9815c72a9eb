#pragma once

// Periodic jobs on threads of their own.
//
//   auto task = utils::schedule(job, period, initialDelay);
//   ...
//   task->Stop();   // from any thread, also from inside `job`
//
// The thread waits the initial delay, then runs `job` to its end, waits
// `period` counted from the end of that run, runs it again, and so on. Runs
// of one task never overlap. Stop never blocks: it raises the signal and
// returns; a run in progress is not cut short, and the thread ends once it
// is over (or at once while it is waiting).
//
// The threads are detached on purpose. A run may sit in a node request or a
// fixed pause that cannot be cut short, and the daemon ends through a fatal
// log line (std::_Exit) without unwinding, so nothing may wait for a task at
// process end. The thread holds its own reference to the task's state, and
// destroys its job before it reports its end: Wait tells a caller (a test,
// an orderly stop) when nothing of the task runs any more.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace utils {

/// One scheduled task: its stop signal and the end of its thread.
class ScheduledTask {
 public:
  ScheduledTask() = default;
  ScheduledTask(const ScheduledTask&) = delete;
  ScheduledTask& operator=(const ScheduledTask&) = delete;

  /// Raises the stop signal. Never blocks; later calls do nothing more.
  void Stop();
  /// Whether the stop signal was raised.
  bool Stopped() const;
  /// Whether the thread has ended (its job destroyed).
  bool Ended() const;
  /// Waits until the thread has ended; false when `timeout` ran out first.
  bool Wait(std::chrono::milliseconds timeout) const;

 private:
  friend std::shared_ptr<ScheduledTask> schedule(std::function<void()> job,
                                                 std::chrono::milliseconds period,
                                                 std::chrono::milliseconds initialDelay);
  // The scheduling loop, on the task's own thread.
  void Run(std::function<void()> job, std::chrono::milliseconds period,
           std::chrono::milliseconds initialDelay);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  bool ended_ = false;
};

/// A task's stop signal.
using StopSignal = std::shared_ptr<ScheduledTask>;

/// Starts a thread that runs `job` every `period` (counted from the end of
/// each run) after `initialDelay`, and returns the task's stop signal.
StopSignal schedule(std::function<void()> job, std::chrono::milliseconds period,
                    std::chrono::milliseconds initialDelay);

/// The stop signal of the scheduled task whose job runs on the calling
/// thread; null on any other thread. A job uses it to end its own task.
StopSignal CurrentTask();

}  // namespace utils
