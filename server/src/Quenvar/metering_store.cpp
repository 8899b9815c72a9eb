/*
 * Wraps a transaction store, forwards its operations and adds two gauges that list the store
 * whenever the registry is scraped. The gauges reach the store through State, which they hold
 * weakly, so the registry does not keep the store alive. State's shared mutex orders reading
 * against closing: List, Open and Probe take it shared, Close takes it exclusively and sets
 * `closed`, after which the gauges give no value.
 */
#include "Quenvar/metering_store.h"

#include <algorithm>
#include <shared_mutex>
#include <utility>

namespace quenvar {

// Shared with the scrape-time gauges, which may outlive a failed start.
struct MeteringStore::State {
  std::shared_ptr<txstore::ITxStore> inner;
  std::shared_ptr<const base::IClock> clock;
  // Close against the scrape's listing: a closed database must not be read.
  // Only Close takes it exclusively; the relay's own operations do not take
  // it at all.
  mutable std::shared_mutex mu;
  bool closed = false;

  // The entries, or none when closed or failing.
  std::optional<std::vector<txstore::TimestampedTransaction>> List() {
    // Held through the listing, so Close waits until the read has ended.
    std::shared_lock lock(mu);
    if (closed) return std::nullopt;
    auto list = inner->ListTransactions();
    if (list.err) return std::nullopt;
    return std::move(list).value();
  }
};

MeteringStore::MeteringStore(std::shared_ptr<txstore::ITxStore> inner, metrics::Registry& registry,
                             std::shared_ptr<const base::IClock> clock)
    : inner_(inner),
      state_(std::make_shared<State>()),
      resends_(registry.AddCounter(
          "quenvar_resends_total",
          "Pending transactions re-sent with a higher gas price (store entries rewritten by "
          "nonce).")) {
  // `inner_` copied the pointer in the initializer list, so moving it here leaves both owners set.
  state_->inner = std::move(inner);
  state_->clock = clock ? std::move(clock) : base::SystemClock();
  // Once the store is destroyed, lock() yields null and the gauges report no value instead of
  // touching freed state.
  std::weak_ptr<State> weak = state_;
  registry.AddGaugeFunc("quenvar_pending_transactions",
                        "Entries in the pending transaction store (sent, not yet confirmed).", {},
                        [weak]() -> std::optional<double> {
                          auto s = weak.lock();
                          if (!s) return std::nullopt;
                          auto list = s->List();
                          if (!list) return std::nullopt;
                          return static_cast<double>(list->size());
                        });
  registry.AddGaugeFunc(
      "quenvar_pending_oldest_age_seconds",
      "Seconds since the oldest pending store entry was written; 0 when the store is empty.", {},
      [weak]() -> std::optional<double> {
        auto s = weak.lock();
        if (!s) return std::nullopt;
        auto list = s->List();
        if (!list) return std::nullopt;
        if (list->empty()) return 0.0;
        int64_t oldest = list->front().Timestamp;
        // The whole list is scanned because the first entry need not be the oldest: a re-send can
        // give a low nonce a later time. For times 999970, 999600 and 999998 with the clock at
        // 1000010, the age is 410.
        for (const auto& e : *list) oldest = std::min(oldest, e.Timestamp);
        int64_t age = base::UnixSeconds(s->clock->Now()) - oldest;
        // An entry stamped ahead of the clock reads as 0, not as a negative age.
        return static_cast<double>(std::max<int64_t>(age, 0));
      });
}

MeteringStore::~MeteringStore() = default;

base::Error MeteringStore::Clear() {
  return inner_->Clear();
}

base::Error MeteringStore::Close() {
  // Waits for running listings and probes, and holds new ones back until the inner store has
  // closed.
  std::unique_lock lock(state_->mu);
  // Stays set even if the inner Close returns an error, so the gauges do not resume.
  state_->closed = true;
  return inner_->Close();
}

base::Result<std::optional<txstore::TimestampedTransaction>> MeteringStore::GetFirstTransaction() {
  return inner_->GetFirstTransaction();
}

base::Result<std::vector<txstore::TimestampedTransaction>> MeteringStore::ListTransactions() {
  return inner_->ListTransactions();
}

base::Result<std::vector<txstore::TimestampedTransaction>> MeteringStore::ListTransactionsFrom(
    uint64_t nonce) {
  return inner_->ListTransactionsFrom(nonce);
}

base::Error MeteringStore::RemoveTransactionsLessThanNonce(uint64_t nonce) {
  return inner_->RemoveTransactionsLessThanNonce(nonce);
}

base::Error MeteringStore::SaveTransaction(const eth::Transaction& tx) {
  return inner_->SaveTransaction(tx);
}

base::Error MeteringStore::UpdateTransactionByNonce(const eth::Transaction& tx) {
  base::Error err = inner_->UpdateTransactionByNonce(tx);
  // An update that fails, such as one for a nonce without an entry, is not a re-send.
  if (!err) resends_.Inc();
  return err;
}

base::Result<txstore::PriorEntry> MeteringStore::ReplaceTransaction(const eth::Transaction& tx) {
  return inner_->ReplaceTransaction(tx);
}

base::Error MeteringStore::RestoreEntry(const txstore::PriorEntry& prior) {
  return inner_->RestoreEntry(prior);
}

// Tells the state at the time of the call only; Close may follow at once, so Probe checks again
// under its own lock.
bool MeteringStore::Open() const {
  std::shared_lock lock(state_->mu);
  return !state_->closed;
}

base::Error MeteringStore::Probe() {
  std::shared_lock lock(state_->mu);
  if (state_->closed) return base::Error("store closed");
  // Reads one entry, enough to learn whether the store answers, and drops the entry itself.
  auto first = inner_->GetFirstTransaction();
  return first.err;
}

std::shared_ptr<MeteringStore> NewMeteringStore(std::shared_ptr<txstore::ITxStore> inner,
                                                metrics::Registry& registry,
                                                std::shared_ptr<const base::IClock> clock) {
  return std::make_shared<MeteringStore>(std::move(inner), registry, std::move(clock));
}

}  // namespace quenvar
