#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "eth/transaction.h"
#include "librelay/txstore/timestamped_transaction.h"

namespace txstore {

/// The persistent record of the relay's own sent and not yet confirmed
/// transactions: at most one per nonce, listed in ascending nonce order.
/// Safe for use from several threads at once.
class ITxStore {
 public:
  virtual ~ITxStore() = default;

  /// Deletes every entry, all together or none.
  virtual base::Error Clear() = 0;
  /// Closes the database; the store must not be used afterwards.
  virtual base::Error Close() = 0;
  /// The entry of the lowest nonce; none (and no error) when empty.
  virtual base::Result<std::optional<TimestampedTransaction>> GetFirstTransaction() = 0;
  /// All entries in ascending nonce order (empty when the store is).
  virtual base::Result<std::vector<TimestampedTransaction>> ListTransactions() = 0;
  /// Deletes, all together or none, every entry whose nonce is below `nonce`.
  virtual base::Error RemoveTransactionsLessThanNonce(uint64_t nonce) = 0;
  /// Stores the transaction under its nonce with the current time, replacing
  /// any entry of that nonce.
  virtual base::Error SaveTransaction(const eth::Transaction& tx) = 0;
  /// Like SaveTransaction, but only when an entry of the nonce exists;
  /// otherwise "Could not find transaction with nonce <nonce>".
  virtual base::Error UpdateTransactionByNonce(const eth::Transaction& tx) = 0;
};

}  // namespace txstore
