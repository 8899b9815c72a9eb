#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/subscription.h"
#include "contract/queue.h"
#include "eth/chain_types.h"

namespace bind {

/// What handing on one log decided: nothing to go on, or the end of the
/// watch with that error (none for a normal end).
using WatchStep = std::optional<base::Error>;

class WatchState;

/// A live watch of logs. Each log of the backend subscription is handed,
/// on the backend's own thread and without waiting, to the handler given to
/// Start (logs that come before Start are kept for it, a bounded number).
/// The watch ends on a handler's decision, on the backend's end (with its
/// failure) or on Unsubscribe; whenever it ends it unsubscribes the backend
/// subscription. Destroying it unsubscribes it. It starts no thread.
class LogWatchSubscription final : public base::ISubscription {
 public:
  using Handler = std::function<WatchStep(const eth::Log&)>;

  explicit LogWatchSubscription(std::shared_ptr<WatchState> state);
  ~LogWatchSubscription() override;
  LogWatchSubscription(const LogWatchSubscription&) = delete;
  LogWatchSubscription& operator=(const LogWatchSubscription&) = delete;

  /// Hands the logs kept so far, then every later one, to `handler`.
  void Start(Handler handler);

  void Unsubscribe() override;
  base::Error WaitError(std::chrono::milliseconds timeout) override;
  bool Ended() const override;
  void OnEnd(std::function<void(const base::Error&)> fn) override;

 private:
  std::shared_ptr<WatchState> state_;
};

/// A live subscription to logs, before it is given its handler.
struct LogWatch {
  std::shared_ptr<LogWatchSubscription> sub;
};

/// The error that ends a watch whose sink has no room: the backend's thread
/// never waits for the sink's reader (it may be the connection's only
/// reader, and every other request would wait behind it), so a watch whose
/// reader falls behind fails instead of dropping records silently.
inline constexpr const char* kWatchSinkFull = "watch: sink full";

/// Starts the delivery of `watch` into `sink`: each log is decoded into a
/// `Record` and queued. A decoding error ends the watch with that error; a
/// full sink ends it with kWatchSinkFull; a sink closed by its reader ends
/// it without error. The returned subscription ends it.
template <typename Record>
std::shared_ptr<base::ISubscription> StartWatch(
    LogWatch watch,
    std::type_identity_t<std::function<base::Result<Record>(const eth::Log&)>> decode,
    std::shared_ptr<Queue<Record>> sink) {
  watch.sub->Start(
      [decode = std::move(decode), sink = std::move(sink)](const eth::Log& log) -> WatchStep {
        auto record = decode(log);
        if (!record.ok()) return record.err;
        switch (sink->TryPush(record.value())) {
          case base::Offer::kQueued:
            return std::nullopt;
          case base::Offer::kClosed:
            return base::Error();
          case base::Offer::kFull:
            break;
        }
        return base::Error(kWatchSinkFull);
      });
  return std::move(watch.sub);
}

}  // namespace bind
