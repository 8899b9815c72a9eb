#pragma once

// A relay engine for tests of the HTTP routes: the address, balance, gas
// price and relay result the test sets, and a record of the requests the
// routes handed to it. Safe to use from several connection threads.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "librelay/relay_server/irelay.h"

namespace quenvar::testing {

class RoutesFakeRelay final : public relay::IRelay {
 public:
  using RelayResult = base::Partial<std::optional<eth::Transaction>>;

  void SetAddress(const eth::Address& a) {
    std::lock_guard lock(mu_);
    address_ = a;
  }
  void SetBalance(base::Result<eth::BigInt> b) {
    std::lock_guard lock(mu_);
    balance_ = std::move(b);
  }
  void SetGasPrice(eth::BigInt p) {
    std::lock_guard lock(mu_);
    gasPrice_ = std::move(p);
  }
  /// What CreateRelayTransaction returns.
  void SetRelayResult(RelayResult r) {
    std::lock_guard lock(mu_);
    relayResult_ = std::move(r);
  }
  /// The requests CreateRelayTransaction was given, in order.
  std::vector<relay::RelayTransactionRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int BalanceCalls() const {
    std::lock_guard lock(mu_);
    return balanceCalls_;
  }

  eth::Address Address() const override {
    std::lock_guard lock(mu_);
    return address_;
  }
  base::Result<eth::BigInt> Balance() override {
    std::lock_guard lock(mu_);
    ++balanceCalls_;
    return balance_;
  }
  base::Error Close() override { return {}; }
  RelayResult CreateRelayTransaction(relay::RelayTransactionRequest request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
    return relayResult_;
  }
  eth::BigInt GasPrice() const override {
    std::lock_guard lock(mu_);
    return gasPrice_;
  }
  std::string GetPort() const override { return ""; }
  std::string GetUrl() const override { return ""; }
  eth::Address HubAddress() const override { return {}; }
  base::Result<bool> IsRemoved() override { return Unused(); }
  base::Result<bool> IsStaked() override { return Unused(); }
  base::Result<bool> IsUnstaked() override { return Unused(); }
  base::Error RefreshGasPrice() override { return Unused(); }
  base::Error RegisterRelay() override { return Unused(); }
  base::Result<int64_t> RegistrationDate() override { return Unused(); }
  base::Error SendBalanceToOwner() override { return Unused(); }
  RelayResult UpdateUnconfirmedTransactions() override { return Unused(); }
  base::Error awaitTransactionMined(const eth::Transaction&) override { return Unused(); }
  RelayResult sendRegisterTransaction() override { return Unused(); }
  base::Error SyncNonce() override { return Unused(); }

 private:
  // The routes never call the relay's life operations.
  static base::Error Unused() { return base::Error("RoutesFakeRelay: not used by the routes"); }

  mutable std::mutex mu_;
  eth::Address address_;
  base::Result<eth::BigInt> balance_{eth::BigInt(0)};
  eth::BigInt gasPrice_;
  RelayResult relayResult_{base::Error("RoutesFakeRelay: no relay result set")};
  std::vector<relay::RelayTransactionRequest> requests_;
  int balanceCalls_ = 0;
};

}  // namespace quenvar::testing
