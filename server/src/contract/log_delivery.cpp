#include "contract/log_delivery.h"

#include <utility>

namespace bind {

LogDelivery::LogDelivery(std::vector<eth::Log> logs, std::shared_ptr<LogQueue> queue)
    : queue_(std::move(queue)) {
  if (logs.size() <= queue_->Capacity()) {
    // All fit: hand them over now, with no thread to wait for.
    Run(std::stop_token(), std::move(logs));
    return;
  }
  thread_ = std::jthread(
      [this](std::stop_token stop, std::vector<eth::Log> l) { Run(stop, std::move(l)); },
      std::move(logs));
}

LogDelivery::~LogDelivery() {
  Unsubscribe();
}

void LogDelivery::Run(std::stop_token stop, std::vector<eth::Log> logs) {
  for (auto& log : logs) {
    if (!queue_->Push(std::move(log), stop)) break;
  }
  queue_->Close();
  std::lock_guard lock(mu_);
  ended_ = true;
  ended_cv_.notify_all();
}

void LogDelivery::Unsubscribe() {
  std::lock_guard lock(join_mu_);
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

base::Error LogDelivery::WaitError(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  ended_cv_.wait_for(lock, timeout, [&] { return ended_; });
  return {};
}

bool LogDelivery::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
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
