#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/subscription.h"
#include "contract/queue.h"
#include "eth/chain_types.h"

namespace bind {

/// The queue of log records between a delivery and an iterator.
using LogQueue = Queue<eth::Log>;

/// The logs of one query as an iterator reads them: the queue and the
/// delivery that feeds it.
struct LogStream {
  std::shared_ptr<LogQueue> logs;
  std::shared_ptr<base::ISubscription> sub;
};

/// The delivery of the logs of one query, already in memory: all of them
/// are queued, in order, and the queue is closed (without error) at once,
/// so no thread and no wait is needed. Closing the iterator ends the
/// delivery; what is queued is still handed out.
LogStream DeliverLogs(std::vector<eth::Log> logs);

/// The first steps of an iterator's Next over its `logs`, `done` and
/// `fail`: the next log to decode, or nothing when the iterator has failed
/// or is drained. Waits while the delivery streams; at its end sets `done`
/// and takes the end's error into `fail`.
std::optional<eth::Log> NextLog(LogQueue& logs, bool& done, base::Error& fail);

}  // namespace bind
