#include "http/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace http {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit integer");

void WorkerPool::Wakeup::Wait() {
  // A wait on a word already 1 returns at once; a spurious return looks again.
  while (word_.exchange(0, std::memory_order_acquire) == 0) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, 0, nullptr,
              nullptr, 0);
  }
}

void WorkerPool::Wakeup::Signal() {
  word_.store(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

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
    if (stopped_) return false;
    if (!asleep_.empty()) {
      // An idle thread takes the job at once: it does not wait.
      wake = asleep_.back();
      asleep_.pop_back();
      wake->job = std::move(job);
      --idle_;
    } else {
      // Threads that are idle but awake look at the queue before they sleep.
      if (jobs_.size() >= idle_ + maxQueued_) return false;
      jobs_.push_back(std::move(job));
    }
  }
  if (wake) wake->wakeup.Signal();
  return true;
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<Sleeper*> asleep;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(jobs_);
    asleep.swap(asleep_);
  }
  // Woken with no job, each ends. A thread handed a job just before runs it,
  // then finds the pool stopped.
  for (Sleeper* s : asleep) s->wakeup.Signal();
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
    std::function<void()> job;
    if (!jobs_.empty()) {
      // A job already queued is taken without sleeping.
      job = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      lock.unlock();
    } else if (stopped_) {
      return;
    } else {
      asleep_.push_back(&me);
      lock.unlock();
      me.wakeup.Wait();
      // The submit that woke us wrote the job before signalling.
      job = std::move(me.job);
      me.job = nullptr;
      if (!job) return;  // the pool stopped
    }
    job();
    job = nullptr;  // what it holds goes outside the lock
    lock.lock();
    ++idle_;
  }
}

}  // namespace http
