#pragma once

// A fixed set of threads running jobs from a bounded queue: a job that finds
// the queue full is refused at once instead of waiting unseen. A new job
// goes to the thread that went idle last: its caches are still warm, and the
// threads that are not needed stay asleep, where a shared condition
// variable would wake the one asleep the longest, each job on a cold thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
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
  // Each thread's own wake-up, kept by the pool: a 32-bit futex word, 1 once
  // signalled. A thread that submits hands its job to the sleeper under the
  // pool's lock and signals it after letting go of the lock; the woken thread
  // runs the job without taking the lock again. (A condition variable's wait
  // re-locks the pool's mutex marked as contended, which costs its next
  // unlock a system call, and libstdc++'s semaphore yields the processor
  // several times before it sleeps.)
  class Wakeup {
   public:
    void Wait();
    void Signal();

   private:
    std::atomic<uint32_t> word_{0};
  };
  struct Sleeper {
    Wakeup wakeup;
    std::function<void()> job;  // handed over by a submit; empty when the pool stops
  };

  void Run(Sleeper& me);

  const size_t maxQueued_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;  // threads neither running a job nor handed one
  bool stopped_ = false;
  std::unique_ptr<Sleeper[]> sleepers_;
  std::vector<Sleeper*> asleep_;  // the threads waiting for a job, the last to sleep last
  std::vector<std::thread> threads_;
};

}  // namespace http
