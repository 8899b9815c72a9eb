#pragma once

// A relay engine for the daemon's tests (routes, scheduled tasks, metering,
// admin): every operation answers from a script (a list of answers in order,
// then one answer for ever, or a function of the test's own), every call is
// recorded by name and counted, and the requests CreateRelayTransaction was
// given are kept. A hook runs at the start of each call, outside every lock,
// so a test can look at the process-wide flags at a precise step. Safe to use
// from several threads at once (connection threads, task threads).
//
// Unscripted, the relay is neither staked nor funded nor registered, and
// every action succeeds; StakedFundedRegistered() turns it into a relay whose
// owner has done everything.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "librelay/relay_server/irelay.h"

namespace quenvar::testing {

/// The answers of one operation.
template <typename T>
class Script {
 public:
  /// `first` in order, then `then` for every later call.
  void Answers(std::vector<T> first, T then) {
    std::lock_guard lock(mu_);
    queue_.assign(first.begin(), first.end());
    then_ = std::move(then);
    fn_ = nullptr;
  }
  /// Always `answer`.
  void Always(T answer) { Answers({}, std::move(answer)); }
  /// Whatever `fn` returns, called once per call (outside the script's lock).
  void Use(std::function<T()> fn) {
    std::lock_guard lock(mu_);
    queue_.clear();
    fn_ = std::move(fn);
  }

  T Next() {
    std::function<T()> fn;
    {
      std::lock_guard lock(mu_);
      if (!fn_) {
        if (queue_.empty()) return then_;
        T answer = std::move(queue_.front());
        queue_.pop_front();
        return answer;
      }
      fn = fn_;
    }
    return fn();
  }

 private:
  std::mutex mu_;
  std::deque<T> queue_;
  T then_{};
  std::function<T()> fn_;
};

class FakeRelay final : public relay::IRelay {
 public:
  using TxResult = base::Partial<std::optional<eth::Transaction>>;
  using Hook = std::function<void(std::string_view operation)>;

  FakeRelay() {
    balance.Always(eth::BigInt(0));
    isStaked.Always(false);
    registrationDate.Always(int64_t{0});
    registrationLapses.Always(false);
    isRemoved.Always(false);
    isUnstaked.Always(false);
    createRelayTransaction.Always(std::optional(eth::Transaction{}));
    updateUnconfirmed.Always(std::optional<eth::Transaction>());
  }

  /// Staked, funded with one ether and registered long ago.
  void StakedFundedRegistered() {
    isStaked.Always(true);
    balance.Always(eth::BigInt("1000000000000000000"));
    registrationDate.Always(int64_t{1});
  }

  Script<base::Result<bool>> isStaked;
  Script<base::Result<eth::BigInt>> balance;
  Script<base::Result<int64_t>> registrationDate;
  Script<base::Result<bool>> registrationLapses;
  Script<base::Error> refreshGasPrice;
  Script<base::Error> registerRelay;
  Script<base::Result<bool>> isRemoved;
  Script<base::Result<bool>> isUnstaked;
  Script<base::Error> sendBalanceToOwner;
  Script<TxResult> createRelayTransaction;
  Script<TxResult> updateUnconfirmed;
  Script<base::Error> syncNonce;

  void SetAddress(const eth::Address& a) {
    std::lock_guard lock(mu_);
    address_ = a;
  }
  void SetGasPrice(eth::BigInt p) {
    std::lock_guard lock(mu_);
    gasPrice_ = std::move(p);
  }
  /// Runs at the start of every recorded call.
  void OnCall(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  /// Off: calls are only counted, not logged in order (a benchmark's
  /// millions of calls would otherwise grow the log without bound).
  void KeepCallLog(bool keep) {
    std::lock_guard lock(mu_);
    keepLog_ = keep;
  }
  /// The names of the operations called so far, in order.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(std::string_view operation) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(operation);
    return it == counts_.end() ? 0 : it->second;
  }
  /// The requests CreateRelayTransaction was given, in order.
  std::vector<relay::RelayTransactionRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  eth::Address Address() const override {
    std::lock_guard lock(mu_);
    return address_;
  }
  base::Result<eth::BigInt> Balance() override { return Call("Balance", balance); }
  base::Error Close() override { return {}; }
  /// The gate, when given, judges the scripted balance first (counted as
  /// a Balance call); its refusal is the answer.
  TxResult CreateRelayTransaction(relay::RelayTransactionRequest request,
                                  const relay::BalanceGate& gate) override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(request));
    }
    Record("CreateRelayTransaction");
    if (gate) {
      if (base::Error err = gate(Call("Balance", balance))) return err;
    }
    return createRelayTransaction.Next();
  }
  eth::BigInt GasPrice() const override {
    Record("GasPrice");
    std::lock_guard lock(mu_);
    return gasPrice_;
  }
  std::string GetPort() const override { return "8090"; }
  base::Result<bool> IsRemoved() override { return Call("IsRemoved", isRemoved); }
  base::Result<bool> IsStaked() override { return Call("IsStaked", isStaked); }
  base::Result<bool> IsUnstaked() override { return Call("IsUnstaked", isUnstaked); }
  base::Error RefreshGasPrice() override { return Call("RefreshGasPrice", refreshGasPrice); }
  base::Error RegisterRelay() override { return Call("RegisterRelay", registerRelay); }
  base::Result<int64_t> RegistrationDate() override {
    return Call("RegistrationDate", registrationDate);
  }
  base::Result<bool> RegistrationLapsesWithin(std::chrono::seconds horizon) override {
    {
      std::lock_guard lock(mu_);
      lapsesHorizon_ = horizon;
    }
    return Call("RegistrationLapsesWithin", registrationLapses);
  }
  /// The horizon of the last RegistrationLapsesWithin question.
  std::chrono::seconds LapsesHorizon() const {
    std::lock_guard lock(mu_);
    return lapsesHorizon_;
  }
  base::Error SendBalanceToOwner() override {
    return Call("SendBalanceToOwner", sendBalanceToOwner);
  }
  TxResult UpdateUnconfirmedTransactions() override {
    return Call("UpdateUnconfirmedTransactions", updateUnconfirmed);
  }
  base::Error SyncNonce() override { return Call("SyncNonce", syncNonce); }

 private:
  void Record(std::string_view operation) const {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      if (keepLog_) calls_.emplace_back(operation);
      auto it = counts_.find(operation);
      if (it == counts_.end()) it = counts_.emplace(std::string(operation), 0).first;
      ++it->second;
      hook = hook_;
    }
    if (hook) hook(operation);
  }
  template <typename T>
  T Call(std::string_view operation, Script<T>& script) {
    Record(operation);
    return script.Next();
  }

  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
  mutable std::map<std::string, int, std::less<>> counts_;
  bool keepLog_ = true;
  Hook hook_;
  eth::Address address_;
  eth::BigInt gasPrice_;
  std::vector<relay::RelayTransactionRequest> requests_;
  std::chrono::seconds lapsesHorizon_{0};
};

}  // namespace quenvar::testing
