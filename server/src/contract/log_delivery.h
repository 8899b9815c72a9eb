#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "contract/queue.h"
#include "eth/chain_types.h"
#include "librelay/narv_ethclient/iclient.h"

namespace bind {

/// The queue of log records between a delivery and an iterator.
using LogQueue = Queue<eth::Log>;

/// The delivery behind a log iterator: hands the logs of one query, in order,
/// to a queue, and closes the queue (without error) when all are handed over
/// or the delivery is unsubscribed. Logs that fit in the queue are handed
/// over at once; more are fed by a thread of the delivery's, which waits for
/// room. Destroying the delivery unsubscribes it, so no thread outlives its
/// iterator.
class LogDelivery final : public ethclient::ISubscription {
 public:
  LogDelivery(std::vector<eth::Log> logs, std::shared_ptr<LogQueue> queue);
  ~LogDelivery() override;
  LogDelivery(const LogDelivery&) = delete;
  LogDelivery& operator=(const LogDelivery&) = delete;

  /// Stops the thread and waits for it; idempotent.
  void Unsubscribe() override;
  /// A query's delivery never fails: waits up to `timeout` for the end and
  /// returns no error.
  base::Error WaitError(std::chrono::milliseconds timeout) override;
  bool Ended() const override;

 private:
  void Run(std::stop_token stop, std::vector<eth::Log> logs);

  std::shared_ptr<LogQueue> queue_;
  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::mutex join_mu_;
  std::jthread thread_;  // started last, once the fields above exist
};

/// Steps 1 to 3 of an iterator's Next over its `logs`, `done` and `fail`:
/// the next log to decode, or nothing when the iterator has failed or is
/// drained. Waits while the delivery streams; at its end sets `done` and
/// takes the end's error into `fail`.
std::optional<eth::Log> NextLog(LogQueue& logs, bool& done, base::Error& fail);

}  // namespace bind
