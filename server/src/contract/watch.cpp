#include "contract/watch.h"

#include <mutex>
#include <vector>

#include "contract/watch_state.h"

namespace bind {

void WatchState::OnLog(const eth::Log& log) {
  WatchStep step;
  {
    std::lock_guard lock(mu_);
    if (ending_) return;
    if (!handler_) {
      if (early_.size() < kEarlyLimit) {
        early_.push_back(log);
        return;
      }
      step = base::Error(kWatchSinkFull);
    } else {
      step = handler_(log);
    }
  }
  if (step) End(std::move(*step));
}

void WatchState::Start(LogWatchSubscription::Handler handler) {
  WatchStep step;
  {
    std::lock_guard lock(mu_);
    if (ending_) return;
    for (const auto& log : early_) {
      step = handler(log);
      if (step) break;
    }
    early_.clear();
    if (!step) handler_ = std::move(handler);
  }
  if (step) End(std::move(*step));
}

void WatchState::SetBackend(std::shared_ptr<base::ISubscription> backend) {
  bool kept = false;
  {
    std::lock_guard lock(mu_);
    if (!ending_) {
      backend_ = backend;
      kept = true;
    }
  }
  if (!kept) {
    backend->Unsubscribe();  // ended before it was set
    return;
  }
  std::weak_ptr<WatchState> weak = weak_from_this();
  backend->OnEnd([weak](const base::Error& err) {
    if (auto self = weak.lock()) self->End(err);
  });
}

void WatchState::End(base::Error err) {
  std::shared_ptr<base::ISubscription> backend;
  {
    // Waits for a handler that runs on the backend's thread; handlers never
    // wait, so this is short.
    std::lock_guard lock(mu_);
    if (ending_) return;  // the first end counts
    ending_ = true;
    backend.swap(backend_);
    handler_ = nullptr;
    early_.clear();
  }
  // Outside the lock: the backend's Unsubscribe waits for a log in
  // progress, which may be waiting for the lock. Its own end comes back
  // here and finds the watch ending.
  if (backend) backend->Unsubscribe();
  // Last, so that whoever waits for the watch's end finds the backend
  // unsubscribed.
  (void)end.Close(std::move(err));  // `ending_` makes this the first close
}

LogWatchSubscription::LogWatchSubscription(std::shared_ptr<WatchState> state)
    : state_(std::move(state)) {}

LogWatchSubscription::~LogWatchSubscription() {
  Unsubscribe();
}

void LogWatchSubscription::Start(Handler handler) {
  state_->Start(std::move(handler));
}

void LogWatchSubscription::Unsubscribe() {
  state_->End({});
}

base::Error LogWatchSubscription::WaitError(std::chrono::milliseconds timeout) {
  return state_->end.WaitClosed(timeout);
}

bool LogWatchSubscription::Ended() const {
  return state_->end.Closed();
}

void LogWatchSubscription::OnEnd(std::function<void(const base::Error&)> fn) {
  state_->end.OnClose(std::move(fn));
}

}  // namespace bind
