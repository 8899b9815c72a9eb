/*
 * Forwards each relay operation to a wrapped engine and notes some of the answers on the way back.
 * Two groups of state result: atomics holding yes, no or unknown, which WaitingReason reads, and a
 * mutex-guarded balance cache, which RecentBalance reads. Balances reach both through sawBalance,
 * whether Balance asked for them or the engine showed them to a request's gate. A background
 * refresh fills only the cache and leaves the readiness answers alone.
 */
#include "Quenvar/metering_relay.h"

#include <thread>
#include <utility>

namespace quenvar {

namespace {

// The funding threshold of the scheduled tasks: a balance above 0.1 ether.
const eth::BigInt kFundedAbove = eth::BigInt(100'000'000'000'000'000ULL);

// The numbers must equal kYes and kNo of the class's private enum, which this free function cannot
// name.
int YesNo(bool yes) {
  return yes ? 2 : 1;
}

}  // namespace

// Both outcomes of each counter are registered here, so the operations later only choose a
// reference and increment it.
MeteringRelay::MeteringRelay(std::shared_ptr<relay::IRelay> inner, metrics::Registry& registry)
    : inner_(std::move(inner)),
      registrationsOk_(registry.AddCounter("quenvar_registrations_total",
                                           "Registrations of the relay on the hub by outcome.",
                                           {{"outcome", "ok"}})),
      registrationsFailed_(
          registry.AddCounter("quenvar_registrations_total", "", {{"outcome", "error"}})),
      balanceReturnsOk_(
          registry.AddCounter("quenvar_balance_returns_total",
                              "Attempts to send the relay's balance back to its owner by outcome.",
                              {{"outcome", "ok"}})),
      balanceReturnsFailed_(
          registry.AddCounter("quenvar_balance_returns_total", "", {{"outcome", "error"}})) {}

eth::Address MeteringRelay::Address() const {
  return inner_->Address();
}

base::Result<eth::BigInt> MeteringRelay::Balance() {
  auto result = inner_->Balance();
  sawBalance(result);
  return result;
}

// A failed query returns early and keeps both the funded answer and the cached value. The
// comparison is strict: 100000000000000000 stores 1 (no), one more stores 2 (yes).
void MeteringRelay::sawBalance(const base::Result<eth::BigInt>& balance) {
  if (!balance.ok()) return;
  funded_.store(YesNo(balance.value() > kFundedAbove), std::memory_order_relaxed);
  balance_->Store(balance.value());
}

base::Error MeteringRelay::Close() {
  return inner_->Close();
}

base::Partial<std::optional<eth::Transaction>> MeteringRelay::CreateRelayTransaction(
    relay::RelayTransactionRequest request, const relay::BalanceGate& gate) {
  // A missing gate stays missing; wrapping it would show the engine a gate the caller never gave.
  if (!gate) return inner_->CreateRelayTransaction(std::move(request), nullptr);
  return inner_->CreateRelayTransaction(std::move(request),
                                        [this, &gate](const base::Result<eth::BigInt>& balance) {
                                          // Noted before the gate decides, so a refused request
                                          // still updates the balance. `gate` is held by
                                          // reference, so the engine may call this only until
                                          // CreateRelayTransaction returns.
                                          sawBalance(balance);
                                          return gate(balance);
                                        });
}

eth::BigInt MeteringRelay::GasPrice() const {
  return inner_->GasPrice();
}
std::string MeteringRelay::GetPort() const {
  return inner_->GetPort();
}
base::Result<bool> MeteringRelay::IsRemoved() {
  return inner_->IsRemoved();
}

base::Result<bool> MeteringRelay::IsStaked() {
  auto result = inner_->IsStaked();
  // The tasks wait for stake on an error as on a "no".
  staked_.store(YesNo(result.ok() && result.value()), std::memory_order_relaxed);
  return result;
}

base::Result<bool> MeteringRelay::IsUnstaked() {
  return inner_->IsUnstaked();
}

base::Error MeteringRelay::RefreshGasPrice() {
  base::Error err = inner_->RefreshGasPrice();
  // An Error converts to true when it holds a failure, hence the negation.
  priced_.store(YesNo(!err), std::memory_order_relaxed);
  return err;
}

base::Error MeteringRelay::RegisterRelay() {
  base::Error err = inner_->RegisterRelay();
  (err ? registrationsFailed_ : registrationsOk_).Inc();
  return err;
}

base::Result<bool> MeteringRelay::RegistrationLapsesWithin(std::chrono::seconds horizon) {
  return inner_->RegistrationLapsesWithin(horizon);
}

base::Result<int64_t> MeteringRelay::RegistrationDate() {
  auto result = inner_->RegistrationDate();
  // A date of 0 means no registration was found and counts as "no", as an error does.
  registered_.store(YesNo(result.ok() && result.value() != 0), std::memory_order_relaxed);
  return result;
}

base::Error MeteringRelay::SendBalanceToOwner() {
  base::Error err = inner_->SendBalanceToOwner();
  (err ? balanceReturnsFailed_ : balanceReturnsOk_).Inc();
  return err;
}

base::Partial<std::optional<eth::Transaction>> MeteringRelay::UpdateUnconfirmedTransactions() {
  return inner_->UpdateUnconfirmedTransactions();
}

base::Error MeteringRelay::SyncNonce() {
  return inner_->SyncNonce();
}

// Unknown and "no" both fail the `!= kYes` tests. With stake 2 and funding 1 the answer is
// funding, whatever registration holds. Gas price is what remains once three checks pass, so ask
// only about a relay that is not ready.
std::string MeteringRelay::WaitingReason(bool removedSet) const {
  if (removedSet) return kRemoved;
  if (staked_.load(std::memory_order_relaxed) != kYes) return kWaitingForStake;
  if (funded_.load(std::memory_order_relaxed) != kYes) return kWaitingForFunding;
  if (registered_.load(std::memory_order_relaxed) != kYes) return kWaitingForRegistration;
  return kWaitingForGasPrice;
}

// Takes `mu` itself, so a caller must not already hold it.
void MeteringRelay::BalanceCache::Store(const eth::BigInt& b) {
  std::lock_guard lock(mu);
  balance = b;
  at = std::chrono::steady_clock::now();
}

std::optional<eth::BigInt> MeteringRelay::RecentBalance(std::chrono::milliseconds maxAge) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(balance_->mu);
  bool stale = !balance_->balance || now - balance_->at > maxAge;
  // Stale looks at the last value, due at the last attempt. With a `maxAge` of 15 s, a value 20 s
  // old and an attempt 5 s ago, no query starts, which keeps a failing node from being asked at
  // each call.
  bool due = !balance_->attempted || now - balance_->attemptAt > maxAge;
  if (stale && due && !balance_->refreshing) {
    // Set under the lock before the thread exists, so a concurrent caller cannot start a second
    // one.
    balance_->refreshing = true;
    balance_->attempted = true;
    balance_->attemptAt = now;
    // The engine itself, not this decorator: no request probe, and the
    // readiness answers stay those of the tasks and requests.
    std::thread([cache = balance_, inner = inner_] {
      // Runs without the lock, so callers reading the cache do not wait for the node.
      auto b = inner->Balance();
      if (b.ok()) cache->Store(b.value());
      // Store has released the mutex by now; locking it any earlier would deadlock.
      std::lock_guard l(cache->mu);
      cache->refreshing = false;
    }).detach();
  }
  // May be older than `maxAge`.
  return balance_->balance;
}

}  // namespace quenvar
