#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/error.h"
#include "contract/log_delivery.h"
#include "contract/queue.h"
#include "eth/chain_types.h"
#include "librelay/narv_ethclient/iclient.h"

namespace bind {

/// A live subscription to logs, before it is given a delivery task: the
/// queue the backend hands its logs to, the backend subscription, and the
/// stop source that interrupts the hand-over.
struct LogWatch {
  std::shared_ptr<LogQueue> logs;
  std::shared_ptr<ethclient::ISubscription> sub;
  std::stop_source stop;
};

/// The delivery task of a watch: takes each log of the backend, decodes it
/// into a `Record` and offers it to the sink, all the while watching the
/// backend subscription's failure and the caller's unsubscribe. A decoding
/// error or a backend error ends the task with that error; an unsubscribe
/// (or a sink closed by its reader) ends it without error; whenever it ends it unsubscribes the
/// backend. Destroying the task unsubscribes it.
template <typename Record>
class WatchTask final : public ethclient::ISubscription {
 public:
  using Decode = std::function<base::Result<Record>(const eth::Log&)>;

  /// How long one wait lasts before the backend's state is looked at again.
  static constexpr std::chrono::milliseconds kSlice{20};

  WatchTask(LogWatch watch, Decode decode, std::shared_ptr<Queue<Record>> sink)
      : watch_(std::move(watch)), decode_(std::move(decode)), sink_(std::move(sink)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~WatchTask() override { Unsubscribe(); }
  WatchTask(const WatchTask&) = delete;
  WatchTask& operator=(const WatchTask&) = delete;

  void Unsubscribe() override {
    std::lock_guard lock(join_mu_);
    watch_.stop.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  base::Error WaitError(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    ended_cv_.wait_for(lock, timeout, [&] { return ended_; });
    return err_;
  }

  bool Ended() const override {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  /// The backend's failure once its subscription has ended; none while it runs
  /// or when it ended without one.
  bool BackendEnded(base::Error& err) {
    if (!watch_.sub->Ended()) return false;
    err = watch_.sub->WaitError(std::chrono::milliseconds(0));
    return true;
  }

  base::Error Loop() {
    std::stop_token stop = watch_.stop.get_token();
    base::Error err;
    while (!stop.stop_requested()) {
      auto log = watch_.logs->PopFor(stop, kSlice);
      if (!log) {
        if (BackendEnded(err)) return err;
        continue;
      }
      auto record = decode_(*log);
      if (!record.ok()) return record.err;
      while (!sink_->PushFor(record.value(), stop, kSlice)) {
        if (stop.stop_requested() || sink_->Closed()) return {};
        if (BackendEnded(err)) return err;
      }
    }
    return {};
  }

  void Run() {
    base::Error err = Loop();
    watch_.stop.request_stop();
    watch_.sub->Unsubscribe();
    watch_.logs->Close();
    std::lock_guard lock(mu_);
    err_ = std::move(err);
    ended_ = true;
    ended_cv_.notify_all();
  }

  LogWatch watch_;
  Decode decode_;
  std::shared_ptr<Queue<Record>> sink_;
  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  base::Error err_;
  std::mutex join_mu_;
  std::thread thread_;
};

/// Starts the delivery task of `watch` into `sink`; the returned
/// subscription ends it.
template <typename Record>
std::shared_ptr<ethclient::ISubscription> StartWatch(LogWatch watch,
                                                     typename WatchTask<Record>::Decode decode,
                                                     std::shared_ptr<Queue<Record>> sink) {
  return std::make_shared<WatchTask<Record>>(std::move(watch), std::move(decode), std::move(sink));
}

}  // namespace bind
