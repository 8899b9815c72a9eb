#include "librelay/narv_ethclient/log_subscription.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "librelay/narv_ethclient/chain_json.h"
#include "librelay/narv_ethclient/request_params.h"
#include "rpc/client.h"

namespace ethclient {
namespace {

/// What the notification thread and the subscriber share.
struct StreamState {
  std::mutex mu;
  std::condition_variable cv;
  base::Error err;
  bool ended = false;

  /// Ends the stream with `e` (or without error); only the first end counts.
  void End(base::Error e) {
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      err = std::move(e);
    }
    cv.notify_all();
  }
  bool Ended() {
    std::lock_guard lock(mu);
    return ended;
  }
};

class LogSubscription final : public ISubscription {
 public:
  LogSubscription(std::shared_ptr<StreamState> state, std::shared_ptr<rpc::Subscription> sub)
      : state_(std::move(state)), sub_(std::move(sub)) {}
  ~LogSubscription() override { Unsubscribe(); }

  void Unsubscribe() override {
    sub_->Unsubscribe();
    state_->End({});
  }

  base::Error WaitError(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, timeout, [&] { return state_->ended; });
    return state_->err;
  }

  bool Ended() const override { return state_->Ended(); }

 private:
  std::shared_ptr<StreamState> state_;
  std::shared_ptr<rpc::Subscription> sub_;
};

}  // namespace

base::Result<std::shared_ptr<ISubscription>> SubscribeLogs(
    rpc::Client& rpc, const eth::FilterQuery& query, std::function<void(const eth::Log&)> sink) {
  auto filter = SubscribeFilterObject(query);
  if (!filter.ok()) return filter.err;
  auto state = std::make_shared<StreamState>();
  auto onLog = [state, sink = std::move(sink)](const boost::json::value& v) {
    if (state->Ended()) return;
    auto log = DecodeLog(v);
    if (!log.ok()) {
      state->End(log.err);
      return;
    }
    sink(log.value());
  };
  auto onError = [state](const base::Error& e) { state->End(e); };
  auto sub = rpc.Subscribe("eth", boost::json::array{"logs", std::move(filter.value())},
                           std::move(onLog), std::move(onError));
  if (!sub.ok()) return sub.err;
  return std::shared_ptr<ISubscription>(
      std::make_shared<LogSubscription>(std::move(state), std::move(sub.value())));
}

}  // namespace ethclient
