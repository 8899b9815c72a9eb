#pragma once

// The pending transaction store in memory, for the tests of every layer above
// the store: entries by nonce (stored with the real store's encoding, so a
// PriorEntry holds what LevelDbTxStore would hand back), time stamps from a
// given clock, a count of each operation, every save in order, a hook inside
// each save, and a refusal that can be set for any one operation. After Close
// every operation fails, as the real store's would.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "librelay/txstore/timestamped_transaction.h"
#include "librelay/txstore/tx_store.h"

namespace txstore::testing {

class MemoryStore final : public ITxStore {
 public:
  /// Writes are stamped with `clock`'s time; without a clock, with 0.
  explicit MemoryStore(std::shared_ptr<const base::IClock> clock = nullptr)
      : clock_(std::move(clock)) {}

  /// `operation` ("GetFirstTransaction", "SaveTransaction", "Close", ...)
  /// fails with `message` from its `nth` call on (counted from 1 since the
  /// store was made); an empty message lets it succeed again.
  void Refuse(const std::string& operation, std::string message, int nth = 1) {
    std::lock_guard lock(mu_);
    if (message.empty()) {
      refusals_.erase(operation);
    } else {
      refusals_[operation] = {nth, std::move(message)};
    }
  }
  /// Every later SaveTransaction and ReplaceTransaction fails with `message`
  /// (empty: they succeed again).
  void RefuseSaves(const std::string& message) {
    Refuse("SaveTransaction", message);
    Refuse("ReplaceTransaction", message);
  }
  /// Called inside each SaveTransaction and ReplaceTransaction, once it is
  /// recorded, with the store's lock not held (to look at the state a crash
  /// at that moment would leave).
  void OnSave(std::function<void(const eth::Transaction&)> f) {
    std::lock_guard lock(mu_);
    onSave_ = std::move(f);
  }

  /// Puts an entry in place with the given time stamp.
  void Put(const eth::Transaction& tx, int64_t timestamp) {
    std::lock_guard lock(mu_);
    entries_[tx.nonce] = TimestampedTransaction{tx, timestamp};
  }
  void Put(uint64_t nonce, int64_t timestamp) {
    eth::Transaction tx;
    tx.nonce = nonce;
    Put(tx, timestamp);
  }
  /// The entries now held, in nonce order.
  std::vector<TimestampedTransaction> Entries() const {
    std::lock_guard lock(mu_);
    std::vector<TimestampedTransaction> out;
    out.reserve(entries_.size());
    for (const auto& [nonce, entry] : entries_) out.push_back(entry);
    return out;
  }
  /// The transactions SaveTransaction and ReplaceTransaction stored, in the
  /// order of the calls, undone ones included.
  std::vector<eth::Transaction> Saved() const {
    std::lock_guard lock(mu_);
    return saved_;
  }
  /// How often `operation` was called, refused calls included.
  int Calls(const std::string& operation) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
  }
  int TotalCalls() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [op, count] : calls_) n += count;
    return n;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  base::Error Clear() override {
    std::lock_guard lock(mu_);
    if (auto err = Enter("Clear")) return err;
    entries_.clear();
    return {};
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (auto err = Enter("Close")) return err;
    closed_ = true;
    return {};
  }
  base::Result<std::optional<TimestampedTransaction>> GetFirstTransaction() override {
    std::lock_guard lock(mu_);
    if (auto err = Enter("GetFirstTransaction")) return err;
    if (entries_.empty()) return std::optional<TimestampedTransaction>();
    return std::optional<TimestampedTransaction>(entries_.begin()->second);
  }
  base::Result<std::vector<TimestampedTransaction>> ListTransactions() override {
    return ListTransactionsFrom(0);
  }
  /// Counted and refused as "ListTransactions", the same reading.
  base::Result<std::vector<TimestampedTransaction>> ListTransactionsFrom(uint64_t nonce) override {
    std::lock_guard lock(mu_);
    if (auto err = Enter("ListTransactions")) return err;
    std::vector<TimestampedTransaction> out;
    for (auto it = entries_.lower_bound(nonce); it != entries_.end(); ++it) {
      out.push_back(it->second);
    }
    return out;
  }
  base::Error RemoveTransactionsLessThanNonce(uint64_t nonce) override {
    std::lock_guard lock(mu_);
    if (auto err = Enter("RemoveTransactionsLessThanNonce")) return err;
    entries_.erase(entries_.begin(), entries_.lower_bound(nonce));
    return {};
  }
  base::Error SaveTransaction(const eth::Transaction& tx) override {
    return Save("SaveTransaction", tx).err;
  }
  base::Result<PriorEntry> ReplaceTransaction(const eth::Transaction& tx) override {
    return Save("ReplaceTransaction", tx);
  }
  base::Error UpdateTransactionByNonce(const eth::Transaction& tx) override {
    std::lock_guard lock(mu_);
    if (auto err = Enter("UpdateTransactionByNonce")) return err;
    if (!entries_.count(tx.nonce)) {
      return base::Errorf("Could not find transaction with nonce {}", tx.nonce);
    }
    Write(tx);
    return {};
  }
  base::Error RestoreEntry(const PriorEntry& prior) override {
    std::lock_guard lock(mu_);
    if (auto err = Enter("RestoreEntry")) return err;
    if (!prior.value) {
      entries_.erase(prior.nonce);
      return {};
    }
    auto entry = DecodeTimestampedTransaction(*prior.value);
    if (!entry.ok()) return entry.err;
    entries_[prior.nonce] = std::move(entry.value());
    return {};
  }

 private:
  struct Refusal {
    int from = 1;
    std::string message;
  };

  // Counts the call; the refusal set for it if due, or the closed store's.
  base::Error Enter(const std::string& operation) {
    const int n = ++calls_[operation];
    if (closed_) return base::Errorf("MemoryStore: {} after Close", operation);
    auto it = refusals_.find(operation);
    if (it != refusals_.end() && n >= it->second.from) return base::Error(it->second.message);
    return {};
  }
  base::Result<PriorEntry> Save(const std::string& operation, const eth::Transaction& tx) {
    PriorEntry prior{tx.nonce, std::nullopt};
    std::function<void(const eth::Transaction&)> hook;
    {
      std::lock_guard lock(mu_);
      if (auto err = Enter(operation)) return err;
      if (auto it = entries_.find(tx.nonce); it != entries_.end()) {
        auto value = Encode(it->second);
        if (!value.ok()) return value.err;
        prior.value = std::move(value.value());
      }
      saved_.push_back(tx);
      Write(tx);
      hook = onSave_;
    }
    if (hook) hook(tx);
    return prior;
  }
  void Write(const eth::Transaction& tx) {
    entries_[tx.nonce] = TimestampedTransaction{tx, clock_ ? base::UnixSeconds(clock_->Now()) : 0};
  }

  const std::shared_ptr<const base::IClock> clock_;
  mutable std::mutex mu_;
  std::map<uint64_t, TimestampedTransaction> entries_;
  std::vector<eth::Transaction> saved_;
  std::map<std::string, int> calls_;
  std::map<std::string, Refusal> refusals_;
  std::function<void(const eth::Transaction&)> onSave_;
  bool closed_ = false;
};

}  // namespace txstore::testing
