#pragma once

// The relay engine seen through a decorator that keeps what operators ask
// about, passing every operation to the engine it wraps unchanged:
//
// - counts registrations and balance returns by outcome
//   (quenvar_registrations_total, quenvar_balance_returns_total);
// - remembers the last answers the scheduled tasks got to the readiness
//   questions (staked, funded, registered, priced), so that the admin
//   listener can say what the relay waits for without asking the node;
// - caches the last balance seen, for the balance gauge.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "librelay/relay_server/irelay.h"
#include "metrics/registry.h"

namespace quenvar {

/// The readiness reasons of the admin listener, in the order the relay's
/// life passes them.
inline constexpr const char* kWaitingForStake = "waiting for stake";
inline constexpr const char* kWaitingForFunding = "waiting for funding";
inline constexpr const char* kWaitingForRegistration = "waiting for registration";
inline constexpr const char* kWaitingForGasPrice = "waiting for a gas price";
inline constexpr const char* kRemoved = "removed";

class MeteringRelay final : public relay::IRelay {
 public:
  /// The registry must outlive the relay.
  MeteringRelay(std::shared_ptr<relay::IRelay> inner, metrics::Registry& registry);

  eth::Address Address() const override;
  base::Result<eth::BigInt> Balance() override;
  base::Error Close() override;
  /// The gate's balance is seen as Balance's is.
  base::Partial<std::optional<eth::Transaction>> CreateRelayTransaction(
      relay::RelayTransactionRequest request, const relay::BalanceGate& gate) override;
  eth::BigInt GasPrice() const override;
  std::string GetPort() const override;
  base::Result<bool> IsRemoved() override;
  base::Result<bool> IsStaked() override;
  base::Result<bool> IsUnstaked() override;
  base::Error RefreshGasPrice() override;
  base::Error RegisterRelay() override;
  base::Result<int64_t> RegistrationDate() override;
  base::Result<bool> RegistrationLapsesWithin(std::chrono::seconds horizon) override;
  base::Error SendBalanceToOwner() override;
  base::Partial<std::optional<eth::Transaction>> UpdateUnconfirmedTransactions() override;
  base::Error SyncNonce() override;

  /// Why a relay that is not ready to serve waits, from the last answers:
  /// "removed" when `removedSet`, else the first of stake, funding (a
  /// balance above 0.1 ether, the tasks' threshold), registration and gas
  /// price that is not known to hold.
  std::string WaitingReason(bool removedSet) const;

  /// The last balance seen; none while no balance query has succeeded. When
  /// it is older than `maxAge`, one query of the engine starts on a thread of
  /// its own (never two at once) and a later call sees its answer: a scrape
  /// never waits for the node, and asks it at most once per `maxAge`.
  std::optional<eth::BigInt> RecentBalance(std::chrono::milliseconds maxAge);

 private:
  /// Keeps what a balance answer tells: funded or not, and the gauge's value.
  void sawBalance(const base::Result<eth::BigInt>& balance);

  // Each: 0 not known yet, 1 no, 2 yes.
  enum : int { kUnknown = 0, kNo = 1, kYes = 2 };

  std::shared_ptr<relay::IRelay> inner_;
  metrics::Counter& registrationsOk_;
  metrics::Counter& registrationsFailed_;
  metrics::Counter& balanceReturnsOk_;
  metrics::Counter& balanceReturnsFailed_;

  std::atomic<int> staked_{kUnknown};
  std::atomic<int> funded_{kUnknown};
  std::atomic<int> registered_{kUnknown};
  std::atomic<int> priced_{kUnknown};

  // Shared with a refreshing thread, which may outlive this object.
  struct BalanceCache {
    std::mutex mu;
    std::optional<eth::BigInt> balance;
    std::chrono::steady_clock::time_point at;         // of `balance`
    std::chrono::steady_clock::time_point attemptAt;  // of the last refresh
    bool attempted = false;
    bool refreshing = false;
    void Store(const eth::BigInt& b);
  };
  std::shared_ptr<BalanceCache> balance_ = std::make_shared<BalanceCache>();
};

}  // namespace quenvar
