#pragma once

// The pending transaction store on a LevelDB database. The database holds
// nothing but entries, one per nonce:
//
//   key    8 bytes, the nonce as an unsigned 64-bit big-endian integer, no
//          prefix; the database's key order is therefore ascending nonce order
//   value  the record's encoding (librelay/txstore/timestamped_transaction.h)
//
// Every write is synced (the operating system has handed it to the disk when
// the call returns), so that a transaction recorded before it is sent
// survives a crash or a power cut.

#include <leveldb/db.h>
#include <leveldb/options.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "librelay/txstore/tx_store.h"

namespace txstore {

/// The 8-byte key of a nonce.
std::array<uint8_t, 8> NonceKey(uint64_t nonce);

class LevelDbTxStore final : public ITxStore {
 public:
  LevelDbTxStore(std::unique_ptr<leveldb::DB> db, std::shared_ptr<const base::IClock> clock,
                 bool syncWrites = true);
  ~LevelDbTxStore() override;
  LevelDbTxStore(const LevelDbTxStore&) = delete;
  LevelDbTxStore& operator=(const LevelDbTxStore&) = delete;

  base::Error Clear() override;
  base::Error Close() override;
  base::Result<std::optional<TimestampedTransaction>> GetFirstTransaction() override;
  base::Result<std::vector<TimestampedTransaction>> ListTransactions() override;
  base::Result<std::vector<TimestampedTransaction>> ListTransactionsFrom(uint64_t nonce) override;
  base::Error RemoveTransactionsLessThanNonce(uint64_t nonce) override;
  base::Error SaveTransaction(const eth::Transaction& tx) override;
  base::Error UpdateTransactionByNonce(const eth::Transaction& tx) override;
  base::Result<PriorEntry> ReplaceTransaction(const eth::Transaction& tx) override;
  base::Error RestoreEntry(const PriorEntry& prior) override;

  /// The open database, for its own operations; null after Close. Writing
  /// through it bypasses the store's lock.
  leveldb::DB* Db() const { return db_.get(); }

 private:
  // Save without the lock; the caller holds it.
  base::Error saveLocked(const eth::Transaction& tx);
  leveldb::WriteOptions writeOptions() const;
  // The entries that decode, from the first or from the nonce `from` on.
  base::Result<std::vector<TimestampedTransaction>> list(std::optional<uint64_t> from);

  // Keeps the database alive while an operation uses it; Close waits for
  // them. Separate from mutex_, which orders the writers and the listing.
  mutable std::shared_mutex db_mu_;
  std::unique_ptr<leveldb::DB> db_;
  std::shared_ptr<const base::IClock> clock_;
  std::mutex mutex_;
  const bool syncWrites_;
};

/// Opens the database in `path` with LevelDB's default options, creating it
/// (and missing parent directories) when absent. A null clock means the
/// system clock. Errors are LevelDB's own text (a directory held by another
/// process: "IO error: lock <path>/LOCK: ...").
base::Result<std::shared_ptr<LevelDbTxStore>> NewLevelDbTxStore(
    const std::string& path, std::shared_ptr<const base::IClock> clock);
/// The same with the choice of synced writes; unsynced ones (for the
/// benchmarks' comparison) can be lost on a crash of the machine.
base::Result<std::shared_ptr<LevelDbTxStore>> NewLevelDbTxStore(
    const std::string& path, std::shared_ptr<const base::IClock> clock, bool syncWrites);

}  // namespace txstore
