#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace bind {

/// A bounded first-in first-out queue between one or more producers and a
/// consumer, with an end: once closed (with an error or none) it takes no
/// more items but still hands out those queued. Every wait can be
/// interrupted by a stop token. Used for the logs of an iterator or a watch
/// and for the sinks of watches.
template <typename T>
class Queue {
 public:
  static constexpr size_t kDefaultCapacity = 128;

  explicit Queue(size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  /// Waits while the queue is full. False, and nothing queued, when the
  /// queue was closed or `stop` was requested first.
  bool Push(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; }) || closed_) {
      return false;
    }
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  /// As Push, waiting at most `timeout`; `item` is moved from only when it
  /// was queued (true).
  bool PushFor(T& item, std::stop_token stop, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, stop, timeout, [&] { return closed_ || items_.size() < capacity_; }) ||
        closed_) {
      return false;
    }
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  /// Waits for an item. Nothing once the queue is closed and empty, or when
  /// `stop` was requested first.
  std::optional<T> Pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  /// As Pop, waiting at most `timeout`.
  std::optional<T> PopFor(std::stop_token stop, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, timeout, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  /// An item if one is queued, without waiting.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  /// Ends the queue with `err` (none on a normal end); the first close counts.
  void Close(base::Error err = {}) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    close_err_ = std::move(err);
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  /// The error the queue was closed with; none while open.
  base::Error CloseError() const {
    std::lock_guard lock(mu_);
    return close_err_;
  }
  size_t Capacity() const noexcept { return capacity_; }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    cv_.notify_all();
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
  base::Error close_err_;
};

}  // namespace bind
