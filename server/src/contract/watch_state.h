#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "base/subscription.h"
#include "contract/watch.h"
#include "eth/chain_types.h"

namespace bind {

/// What a watch and the backend's thread share. The backend's sink holds it
/// weakly, the watch's subscription strongly, so dropping the subscription
/// frees it and nothing keeps a cycle alive.
class WatchState : public std::enable_shared_from_this<WatchState> {
 public:
  /// How many logs are kept for a handler that is not given yet.
  static constexpr size_t kEarlyLimit = base::Stream<eth::Log>::kDefaultCapacity;

  /// A log from the backend, on its thread: kept, handed on, or dropped once
  /// the watch has ended. Never waits for a reader.
  void OnLog(const eth::Log& log);
  void Start(LogWatchSubscription::Handler handler);
  /// The backend subscription, once it is made; ending the watch
  /// unsubscribes it, and its end ends the watch.
  void SetBackend(std::shared_ptr<base::ISubscription> backend);
  /// Ends the watch with `err` (the first end counts): unsubscribes the
  /// backend, then closes `end`.
  void End(base::Error err);

  /// The watch's end and its failure.
  base::StreamEnd end;

 private:
  std::mutex mu_;  // held while a handler runs
  bool ending_ = false;
  LogWatchSubscription::Handler handler_;
  std::vector<eth::Log> early_;
  std::shared_ptr<base::ISubscription> backend_;
};

}  // namespace bind
