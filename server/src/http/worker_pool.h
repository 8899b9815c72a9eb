#pragma once

// A fixed set of threads running jobs from a bounded queue: a job that finds
// the queue full is refused at once instead of waiting unseen. A new job
// wakes the thread that went idle last: its caches are still warm, and the
// threads that are not needed stay asleep, where a shared condition
// variable would wake the one asleep the longest, each job on a cold thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class WorkerPool {
 public:
  /// Starts `threads` threads (at least 1); at most `queue` jobs wait for
  /// one (beyond those an idle thread is about to take).
  WorkerPool(size_t threads, size_t queue);
  /// Stop, then join.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues the job; false when the queue is full or the pool stopped.
  bool TrySubmit(std::function<void()> job);
  /// Drops the jobs still waiting and lets the threads end once their
  /// current job returns.
  void Stop();
  /// Stop, and waits for the threads to end (not from a job).
  void Join();
  /// The threads asleep, waiting for a job.
  size_t Asleep();

 private:
  // Each thread's own wake-up, kept by the pool: a thread that submits may
  // signal it after letting go of the lock, even as the pool stops.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;  // taken off the idle stack by a submit
  };

  void Run(Sleeper& me);

  const size_t maxQueued_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;  // threads not running a job
  bool stopped_ = false;
  std::unique_ptr<Sleeper[]> sleepers_;
  std::vector<Sleeper*> asleep_;  // the threads waiting for a job, the last to sleep last
  std::vector<std::thread> threads_;
};

}  // namespace http
