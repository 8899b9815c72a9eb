#include "http/worker_pool.h"

#include <algorithm>

namespace http {

WorkerPool::WorkerPool(size_t threads, size_t queue) : maxQueued_(queue) {
  threads = std::max<size_t>(threads, 1);
  idle_ = threads;  // counted from the start, whether or not each has begun
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  Join();
}

bool WorkerPool::TrySubmit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // A job an idle thread takes at once does not wait.
    if (stopped_ || jobs_.size() >= idle_ + maxQueued_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  // The jobs are destroyed here, outside the lock.
}

void WorkerPool::Join() {
  Stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // A job already queued is taken without sleeping.
    cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
    if (stopped_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    --idle_;
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes outside the lock
    lock.lock();
    ++idle_;
  }
}

}  // namespace http
