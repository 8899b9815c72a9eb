#include "http/worker_pool.h"

#include <algorithm>

namespace http {

WorkerPool::WorkerPool(size_t threads, size_t queue) : maxQueued_(queue) {
  threads = std::max<size_t>(threads, 1);
  idle_ = threads;  // counted from the start, whether or not each has begun
  sleepers_ = std::make_unique<Sleeper[]>(threads);
  asleep_.reserve(threads);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, me = &sleepers_[i]] { Run(*me); });
  }
}

WorkerPool::~WorkerPool() {
  Join();
}

bool WorkerPool::TrySubmit(std::function<void()> job) {
  Sleeper* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    // A job an idle thread takes at once does not wait.
    if (stopped_ || jobs_.size() >= idle_ + maxQueued_) return false;
    jobs_.push_back(std::move(job));
    if (!asleep_.empty()) {
      wake = asleep_.back();
      asleep_.pop_back();
      wake->woken = true;
    }
  }
  // With no thread asleep, one that finishes its job takes this one next.
  if (wake) wake->cv.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(jobs_);
    asleep_.clear();
  }
  for (size_t i = 0; i < threads_.size(); ++i) sleepers_[i].cv.notify_one();
  // The jobs are destroyed here, outside the lock.
}

void WorkerPool::Join() {
  Stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

size_t WorkerPool::Asleep() {
  std::lock_guard lock(mu_);
  return asleep_.size();
}

void WorkerPool::Run(Sleeper& me) {
  std::unique_lock lock(mu_);
  for (;;) {
    // A job already queued is taken without sleeping. A thread woken for a
    // job that another took first goes back to sleep, on top.
    while (!stopped_ && jobs_.empty()) {
      me.woken = false;
      asleep_.push_back(&me);
      me.cv.wait(lock, [&] { return me.woken || stopped_; });
    }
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
