/*
 * Carries the node's log notifications to a sink and tracks how the stream ended. The callbacks
 * given to the connection and the returned subscription share one StreamEnd, which is closed by a
 * decoding error, a stream error or Unsubscribe, whichever comes first. Waiting, asking and end
 * callbacks are all answered from that shared state.
 */
#include "librelay/narv_ethclient/log_subscription.h"

#include <functional>
#include <utility>

#include "base/stream.h"
#include "librelay/narv_ethclient/chain_json.h"
#include "librelay/narv_ethclient/request_params.h"
#include "rpc/client.h"

namespace ethclient {
namespace {

/// The node's log stream: its end state is shared with the notification
/// callbacks on the connection's reader thread.
class LogSubscription final : public ISubscription {
 public:
  LogSubscription(std::shared_ptr<base::StreamEnd> end, std::shared_ptr<rpc::Subscription> sub)
      : end_(std::move(end)), sub_(std::move(sub)) {}
  ~LogSubscription() override { Unsubscribe(); }

  void Unsubscribe() override {
    // The node's stream is stopped before the end is recorded without an error.
    sub_->Unsubscribe();
    (void)end_->Close();  // a stream that has failed keeps its failure
  }

  base::Error WaitError(std::chrono::milliseconds timeout) override {
    return end_->WaitClosed(timeout);
  }

  bool Ended() const override { return end_->Closed(); }

  void OnEnd(std::function<void(const base::Error&)> fn) override { end_->OnClose(std::move(fn)); }

 private:
  std::shared_ptr<base::StreamEnd> end_;
  std::shared_ptr<rpc::Subscription> sub_;
};

}  // namespace

base::Result<std::shared_ptr<ISubscription>> SubscribeLogs(
    rpc::Client& rpc, const eth::FilterQuery& query, std::function<void(const eth::Log&)> sink) {
  auto filter = SubscribeFilterObject(query);
  if (!filter.ok()) return filter.err;
  // Made before the request is sent, because a notification can arrive before Subscribe returns.
  // The callbacks own a share of it, so it lives as long as they do.
  auto end = std::make_shared<base::StreamEnd>();
  auto onLog = [end, sink = std::move(sink)](const boost::json::value& v) {
    // Drops what still arrives after the end.
    if (end->Closed()) return;
    auto log = DecodeLog(v);
    if (!log.ok()) {
      (void)end->Close(log.err);  // the first end counts
      return;
    }
    sink(log.value());
  };
  auto onError = [end](const base::Error& e) { (void)end->Close(e); };  // the first end counts
  auto sub = rpc.Subscribe("eth", boost::json::array{"logs", std::move(filter.value())},
                           std::move(onLog), std::move(onError));
  if (!sub.ok()) return sub.err;
  return std::shared_ptr<ISubscription>(
      std::make_shared<LogSubscription>(std::move(end), std::move(sub.value())));
}

}  // namespace ethclient
