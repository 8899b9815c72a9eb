#pragma once

// Test double of the bound contract's backend (all three roles) for the
// binding's tests: scripted answers, a record of every operation asked, and
// a controllable log subscription. The relay engine's tests fake the whole
// node client instead (librelay/relay_server/testing/fake_client.h).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "base/subscription.h"
#include "contract/backend.h"
#include "eth/chain_types.h"
#include "eth/transaction.h"

namespace bind::testing {

/// A log subscription whose end the test controls.
class FakeSubscription final : public base::ISubscription {
 public:
  void Unsubscribe() override {
    {
      std::lock_guard lock(mu_);
      unsubscribed_ = true;
    }
    (void)end_.Close();  // a second end changes nothing
  }
  base::Error WaitError(std::chrono::milliseconds timeout) override {
    return end_.WaitClosed(timeout);
  }
  bool Ended() const override { return end_.Closed(); }
  void OnEnd(std::function<void(const base::Error&)> fn) override { end_.OnClose(std::move(fn)); }

  /// Ends the stream with a failure, as a broken connection would.
  void Fail(base::Error err) { (void)end_.Close(std::move(err)); }  // as Unsubscribe
  bool Unsubscribed() const {
    std::lock_guard lock(mu_);
    return unsubscribed_;
  }

 private:
  mutable std::mutex mu_;
  bool unsubscribed_ = false;
  base::StreamEnd end_;
};

/// The node as a script. Each operation appends its name to `ops` and its
/// arguments to the matching record, then gives the scripted answer. The
/// defaults: code present, nonce 0, price 1 gwei, estimate 100000, empty call
/// data, no logs, sending succeeds. Requests may come from several threads at
/// once; the records are read once they are done.
class FakeBackend final : public IContractBackend {
 public:
  using Block = std::optional<eth::BigInt>;

  std::function<base::Result<eth::Bytes>(const eth::CallMsg&, const Block&)> call_contract =
      [](const eth::CallMsg&, const Block&) { return base::Result<eth::Bytes>(eth::Bytes{}); };
  std::function<base::Result<eth::Bytes>(const eth::Address&, const Block&)> code_at =
      [](const eth::Address&, const Block&) { return base::Result<eth::Bytes>(eth::Bytes{0x60}); };
  std::function<base::Result<eth::Bytes>(const eth::Address&)> pending_code_at =
      [](const eth::Address&) { return base::Result<eth::Bytes>(eth::Bytes{0x60}); };
  std::function<base::Result<uint64_t>(const eth::Address&)> pending_nonce_at =
      [](const eth::Address&) { return base::Result<uint64_t>(uint64_t{0}); };
  std::function<base::Result<eth::BigInt>()> suggest_gas_price = [] {
    return base::Result<eth::BigInt>(eth::BigInt(1000000000));
  };
  std::function<base::Result<uint64_t>(const eth::CallMsg&)> estimate_gas =
      [](const eth::CallMsg&) { return base::Result<uint64_t>(uint64_t{100000}); };
  std::function<base::Error(const eth::Transaction&)> send_transaction =
      [](const eth::Transaction&) { return base::Error(); };
  std::function<base::Result<std::vector<eth::Log>>(const eth::FilterQuery&)> filter_logs =
      [](const eth::FilterQuery&) { return base::Result<std::vector<eth::Log>>(); };
  /// Set to make SubscribeFilterLogs fail (as over HTTP).
  base::Error subscribe_error;

  // What was asked, in order.
  std::vector<std::string> Ops() const {
    std::lock_guard lock(mu_);
    return ops_;
  }
  size_t Count(const std::string& op) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& o : ops_) n += o == op;
    return n;
  }
  std::vector<eth::CallMsg> call_msgs;    // CallContract and EstimateGas
  std::vector<Block> call_blocks;         // CallContract and CodeAt
  std::vector<eth::FilterQuery> queries;  // FilterLogs and SubscribeFilterLogs
  std::vector<eth::Transaction> sent;     // SendTransaction
  std::vector<eth::Address> nonce_of;     // PendingNonceAt

  /// The subscription made by the last SubscribeFilterLogs, and its sink.
  std::shared_ptr<FakeSubscription> subscription;
  std::function<void(const eth::Log&)> log_sink;

  base::Result<eth::Bytes> CallContract(const eth::CallMsg& msg, const Block& block) override {
    {
      std::lock_guard lock(mu_);
      ops_.emplace_back("CallContract");
      call_msgs.push_back(msg);
      call_blocks.push_back(block);
    }
    return call_contract(msg, block);
  }
  base::Result<eth::Bytes> CodeAt(const eth::Address& account, const Block& block) override {
    {
      std::lock_guard lock(mu_);
      ops_.emplace_back("CodeAt");
      call_blocks.push_back(block);
    }
    return code_at(account, block);
  }
  base::Result<uint64_t> EstimateGas(const eth::CallMsg& msg) override {
    {
      std::lock_guard lock(mu_);
      ops_.emplace_back("EstimateGas");
      call_msgs.push_back(msg);
    }
    return estimate_gas(msg);
  }
  base::Result<std::vector<eth::Log>> FilterLogs(const eth::FilterQuery& query) override {
    {
      std::lock_guard lock(mu_);
      ops_.emplace_back("FilterLogs");
      queries.push_back(query);
    }
    return filter_logs(query);
  }
  base::Result<eth::Bytes> PendingCodeAt(const eth::Address& account) override {
    Record("PendingCodeAt");
    return pending_code_at(account);
  }
  base::Result<uint64_t> PendingNonceAt(const eth::Address& account) override {
    {
      std::lock_guard lock(mu_);
      ops_.emplace_back("PendingNonceAt");
      nonce_of.push_back(account);
    }
    return pending_nonce_at(account);
  }
  base::Error SendTransaction(const eth::Transaction& tx) override {
    {
      std::lock_guard lock(mu_);
      ops_.emplace_back("SendTransaction");
      sent.push_back(tx);
    }
    return send_transaction(tx);
  }
  base::Result<std::shared_ptr<base::ISubscription>> SubscribeFilterLogs(
      const eth::FilterQuery& query, std::function<void(const eth::Log&)> sink) override {
    std::lock_guard lock(mu_);
    ops_.emplace_back("SubscribeFilterLogs");
    queries.push_back(query);
    if (subscribe_error) return subscribe_error;
    subscription = std::make_shared<FakeSubscription>();
    log_sink = std::move(sink);
    return std::shared_ptr<base::ISubscription>(subscription);
  }
  base::Result<eth::BigInt> SuggestGasPrice() override {
    Record("SuggestGasPrice");
    return suggest_gas_price();
  }

 private:
  void Record(const char* op) {
    std::lock_guard lock(mu_);
    ops_.emplace_back(op);
  }

  mutable std::mutex mu_;
  std::vector<std::string> ops_;
};

}  // namespace bind::testing
