#pragma once

// A pending transaction store that counts re-sends and lets a scrape read
// how many entries wait and how old the oldest is, passing every operation
// to the store it wraps unchanged:
//
//   quenvar_resends_total                      re-sent entries rewritten by
//                                              UpdateTransactionByNonce
//   quenvar_pending_transactions               entries, read per scrape
//   quenvar_pending_oldest_age_seconds         now minus the oldest entry's
//                                              time, 0 when empty
//
// The two gauges list the store at each scrape (a handful of entries); they
// are left out once the store is closed or when listing fails.

#include <memory>

#include "base/clock.h"
#include "librelay/txstore/tx_store.h"
#include "metrics/registry.h"

namespace quenvar {

class MeteringStore;

/// Wraps `inner`; `clock` null means the system clock. The registry must
/// outlive the store.
std::shared_ptr<MeteringStore> NewMeteringStore(std::shared_ptr<txstore::ITxStore> inner,
                                                metrics::Registry& registry,
                                                std::shared_ptr<const base::IClock> clock);

class MeteringStore final : public txstore::ITxStore {
 public:
  MeteringStore(std::shared_ptr<txstore::ITxStore> inner, metrics::Registry& registry,
                std::shared_ptr<const base::IClock> clock);
  ~MeteringStore() override;

  base::Error Clear() override;
  base::Error Close() override;
  base::Result<std::optional<txstore::TimestampedTransaction>> GetFirstTransaction() override;
  base::Result<std::vector<txstore::TimestampedTransaction>> ListTransactions() override;
  base::Result<std::vector<txstore::TimestampedTransaction>> ListTransactionsFrom(
      uint64_t nonce) override;
  base::Error RemoveTransactionsLessThanNonce(uint64_t nonce) override;
  base::Error SaveTransaction(const eth::Transaction& tx) override;
  base::Error UpdateTransactionByNonce(const eth::Transaction& tx) override;
  base::Result<txstore::PriorEntry> ReplaceTransaction(const eth::Transaction& tx) override;
  base::Error RestoreEntry(const txstore::PriorEntry& prior) override;

  /// True until Close was called; then the store answers a probe no more.
  bool Open() const;
  /// Lists the store as a probe of its health: its error, none while open
  /// and readable; "store closed" after Close.
  base::Error Probe();

 private:
  struct State;
  std::shared_ptr<txstore::ITxStore> inner_;
  std::shared_ptr<State> state_;
  metrics::Counter& resends_;
};

}  // namespace quenvar
