#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base {

/// What a non-blocking push did.
enum class Offer {
  kQueued,  ///< the item is in the stream
  kFull,    ///< no room: the item stays with the caller
  kClosed,  ///< the stream has ended: the item stays with the caller
};

/// The state of one subscription or iterator: a bounded first-in first-out
/// queue between producers and a consumer, and its end. Once closed (with an
/// error or none) it takes no more items but still hands out those queued;
/// the first close counts. Every wait is on one condition variable (no
/// polling) and can be interrupted by a stop token.
///
/// A stream of `std::monostate` (`StreamEnd`) carries no items: it is the
/// end state of a subscription whose items go to a callback instead.
///
/// Close callbacks (`OnClose`) run on the thread that closes the stream,
/// after the stream's lock is released, so they may use the stream (it is
/// already closed for them); they must not block, nor wait for the end.
/// WaitClosed wakes once they have all returned, so a waiter sees what they
/// did.
template <typename T = std::monostate>
class Stream {
 public:
  static constexpr size_t kDefaultCapacity = 128;
  using CloseFn = std::function<void(const Error&)>;

  explicit Stream(size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  /// Waits while the stream is full. False, and nothing queued, when the
  /// stream was closed or `stop` was requested first.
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

  /// Queues `item` if there is room, without waiting; `item` is moved from
  /// only when it was queued.
  Offer TryPush(T& item) {
    std::lock_guard lock(mu_);
    if (closed_) return Offer::kClosed;
    if (items_.size() >= capacity_) return Offer::kFull;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return Offer::kQueued;
  }

  /// Waits for an item. Nothing once the stream is closed and empty, or when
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

  /// Ends the stream with `err` (none on a normal end) and runs the close
  /// callbacks; true when this call ended it, false when it had ended.
  bool Close(Error err = {}) {
    std::vector<CloseFn> callbacks;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
      close_err_ = std::move(err);
      callbacks.swap(on_close_);
      settled_ = callbacks.empty();
      cv_.notify_all();
    }
    if (callbacks.empty()) return true;
    for (auto& fn : callbacks) fn(close_err_);  // close_err_ no longer changes
    std::lock_guard lock(mu_);
    settled_ = true;
    cv_.notify_all();
    return true;
  }

  /// Runs `fn` with the close error once the stream is closed: at once, on
  /// this thread, when it already is.
  void OnClose(CloseFn fn) {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        on_close_.push_back(std::move(fn));
        return;
      }
    }
    fn(close_err_);
  }

  /// Waits up to `timeout` for the end and its close callbacks. The close
  /// error, or none when the time passed first or the stream ended without
  /// one.
  Error WaitClosed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return settled_; })) return {};
    return close_err_;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  /// The error the stream was closed with; none while open.
  Error CloseError() const {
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
  mutable std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
  bool settled_ = false;  // closed and every close callback has returned
  Error close_err_;
  std::vector<CloseFn> on_close_;
};

/// The end state of a subscription that hands its items to a callback.
using StreamEnd = Stream<std::monostate>;

}  // namespace base
