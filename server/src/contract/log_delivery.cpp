#include "contract/log_delivery.h"

#include <utility>

namespace bind {

LogStream DeliverLogs(std::vector<eth::Log> logs) {
  LogStream stream;
  stream.logs = std::make_shared<LogQueue>(logs.size());
  for (auto& log : logs) {
    // Room for every log and nobody else holds the queue yet: this cannot
    // wait and cannot fail.
    (void)stream.logs->TryPush(log);
  }
  (void)stream.logs->Close();  // the first close of a new queue
  stream.sub = std::make_shared<base::StreamSubscription<eth::Log>>(stream.logs);
  return stream;
}

std::optional<eth::Log> NextLog(LogQueue& logs, bool& done, base::Error& fail) {
  while (true) {
    if (fail) return std::nullopt;
    if (done) return logs.TryPop();
    if (auto log = logs.Pop()) return log;
    done = true;
    fail = logs.CloseError();
  }
}

}  // namespace bind
