#pragma once

// A fixed set of threads running jobs from a bounded queue: a job that finds
// the queue full is refused at once instead of waiting unseen.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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

 private:
  void Run();

  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;  // threads not running a job
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace http
