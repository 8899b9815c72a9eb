#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/stream.h"

namespace base {

/// A live stream of notifications (logs from the node, the records of a
/// watch) or the delivery behind an iterator.
class ISubscription {
 public:
  virtual ~ISubscription() = default;
  /// Ends the stream; idempotent.
  virtual void Unsubscribe() = 0;
  /// Waits up to `timeout` for the stream to fail. Returns the failure, or no
  /// error when the time passed (or the stream was unsubscribed) without one.
  virtual Error WaitError(std::chrono::milliseconds timeout) = 0;
  /// True once the stream has ended (failed or unsubscribed).
  virtual bool Ended() const = 0;
  /// Runs `fn` once the stream has ended, with its failure or none: on the
  /// thread that ends it, or at once when it has ended. `fn` must not block;
  /// it may call Unsubscribe.
  virtual void OnEnd(std::function<void(const Error&)> fn) = 0;
};

/// A subscription whose whole state is a stream: unsubscribing closes it
/// (what is queued is still handed out), and its end is the stream's.
template <typename T>
class StreamSubscription final : public ISubscription {
 public:
  explicit StreamSubscription(std::shared_ptr<Stream<T>> stream) : stream_(std::move(stream)) {}

  void Unsubscribe() override { (void)stream_->Close(); }  // a second close changes nothing
  Error WaitError(std::chrono::milliseconds timeout) override {
    return stream_->WaitClosed(timeout);
  }
  bool Ended() const override { return stream_->Closed(); }
  void OnEnd(std::function<void(const Error&)> fn) override { stream_->OnClose(std::move(fn)); }

 private:
  std::shared_ptr<Stream<T>> stream_;
};

}  // namespace base
