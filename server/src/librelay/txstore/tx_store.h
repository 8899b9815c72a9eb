#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "eth/transaction.h"
#include "librelay/txstore/timestamped_transaction.h"

namespace txstore {

/// What the entry of one nonce held before a write: its stored value byte for
/// byte, or none when there was no entry. Handed back to RestoreEntry to undo
/// the write.
struct PriorEntry {
  uint64_t nonce = 0;
  std::optional<eth::Bytes> value;

  friend bool operator==(const PriorEntry&, const PriorEntry&) = default;
};

/// The persistent record of the relay's own sent and not yet confirmed
/// transactions: at most one per nonce, listed in ascending nonce order.
/// Safe for use from several threads at once. Every write has reached the
/// disk when it returns.
class ITxStore {
 public:
  virtual ~ITxStore() = default;

  /// Deletes every entry, all together or none.
  virtual base::Error Clear() = 0;
  /// Closes the database; the store must not be used afterwards.
  virtual base::Error Close() = 0;
  /// The lowest-nonce entry that decodes; none (and no error) when there is
  /// none. Entries below it that do not decode are logged and left alone.
  virtual base::Result<std::optional<TimestampedTransaction>> GetFirstTransaction() = 0;
  /// All entries that decode, in ascending nonce order (empty when the store
  /// is); the others are logged with their nonce and left alone.
  virtual base::Result<std::vector<TimestampedTransaction>> ListTransactions() = 0;
  /// The same from `nonce` on: the entries below it are not read.
  virtual base::Result<std::vector<TimestampedTransaction>> ListTransactionsFrom(
      uint64_t nonce) = 0;
  /// Deletes, all together or none, every entry whose nonce is below `nonce`.
  /// The nonce is read from the key, so undecodable entries go too.
  virtual base::Error RemoveTransactionsLessThanNonce(uint64_t nonce) = 0;
  /// Stores the transaction under its nonce with the current time, replacing
  /// any entry of that nonce.
  virtual base::Error SaveTransaction(const eth::Transaction& tx) = 0;
  /// Like SaveTransaction, but only when an entry of the nonce exists;
  /// otherwise "Could not find transaction with nonce <nonce>".
  virtual base::Error UpdateTransactionByNonce(const eth::Transaction& tx) = 0;
  /// Saves as SaveTransaction does and returns what the entry of that nonce
  /// held before, read and written as one step.
  virtual base::Result<PriorEntry> ReplaceTransaction(const eth::Transaction& tx) = 0;
  /// Puts the entry of `prior.nonce` back as it was: the old value byte for
  /// byte (its timestamp included), or no entry.
  virtual base::Error RestoreEntry(const PriorEntry& prior) = 0;
};

}  // namespace txstore
