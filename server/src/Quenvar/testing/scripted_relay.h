#pragma once

// A relay engine for tests of the scheduled tasks: every operation the tasks
// use answers from a script (a list of answers in order, then one answer for
// ever, or a function of the test's own), and every call is recorded by
// name. A hook runs at the start of each call, outside every lock, so a test
// can look at the process-wide flags at a precise step. Safe to use from
// several task threads at once.

#include <deque>
#include <functional>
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

class ScriptedRelay final : public relay::IRelay {
 public:
  using TxResult = base::Partial<std::optional<eth::Transaction>>;
  using Hook = std::function<void(std::string_view operation)>;

  ScriptedRelay() {
    // A relay that is staked, funded, registered long ago and whose every
    // action succeeds, unless a test says otherwise.
    isStaked.Always(true);
    balance.Always(eth::BigInt("1000000000000000000"));
    registrationDate.Always(int64_t{1});
    isRemoved.Always(false);
    isUnstaked.Always(false);
  }

  Script<base::Result<bool>> isStaked;
  Script<base::Result<eth::BigInt>> balance;
  Script<base::Result<int64_t>> registrationDate;
  Script<base::Error> refreshGasPrice;
  Script<base::Error> registerRelay;
  Script<base::Result<bool>> isRemoved;
  Script<base::Result<bool>> isUnstaked;
  Script<base::Error> sendBalanceToOwner;
  Script<TxResult> updateUnconfirmed;
  Script<base::Error> syncNonce;

  void SetGasPrice(eth::BigInt p) {
    std::lock_guard lock(mu_);
    gasPrice_ = std::move(p);
  }
  /// Runs at the start of every recorded call.
  void OnCall(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  /// The names of the operations called so far, in order.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(std::string_view operation) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c == operation;
    return n;
  }

  eth::Address Address() const override { return {}; }
  base::Result<eth::BigInt> Balance() override { return Call("Balance", balance); }
  base::Error Close() override { return {}; }
  TxResult CreateRelayTransaction(relay::RelayTransactionRequest) override {
    Record("CreateRelayTransaction");
    return base::Error("scripted relay: CreateRelayTransaction is not scripted");
  }
  eth::BigInt GasPrice() const override {
    Record("GasPrice");
    std::lock_guard lock(mu_);
    return gasPrice_;
  }
  std::string GetPort() const override { return ""; }
  std::string GetUrl() const override { return ""; }
  eth::Address HubAddress() const override { return {}; }
  base::Result<bool> IsRemoved() override { return Call("IsRemoved", isRemoved); }
  base::Result<bool> IsStaked() override { return Call("IsStaked", isStaked); }
  base::Result<bool> IsUnstaked() override { return Call("IsUnstaked", isUnstaked); }
  base::Error RefreshGasPrice() override { return Call("RefreshGasPrice", refreshGasPrice); }
  base::Error RegisterRelay() override { return Call("RegisterRelay", registerRelay); }
  base::Result<int64_t> RegistrationDate() override {
    return Call("RegistrationDate", registrationDate);
  }
  base::Error SendBalanceToOwner() override {
    return Call("SendBalanceToOwner", sendBalanceToOwner);
  }
  TxResult UpdateUnconfirmedTransactions() override {
    return Call("UpdateUnconfirmedTransactions", updateUnconfirmed);
  }
  base::Error awaitTransactionMined(const eth::Transaction&) override {
    Record("awaitTransactionMined");
    return base::Error("scripted relay: awaitTransactionMined is not scripted");
  }
  TxResult sendRegisterTransaction() override {
    Record("sendRegisterTransaction");
    return base::Error("scripted relay: sendRegisterTransaction is not scripted");
  }
  base::Error SyncNonce() override { return Call("SyncNonce", syncNonce); }

 private:
  void Record(std::string_view operation) const {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      calls_.emplace_back(operation);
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
  Hook hook_;
  eth::BigInt gasPrice_;
};

}  // namespace quenvar::testing
