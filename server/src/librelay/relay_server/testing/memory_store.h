/*
 * Every store operation except closing takes the mutex and goes through one gate that counts the
 * call and then returns the refusal set for it, if one is due, before any entry is read or
 * changed. Past the gate, the operations work on a map ordered by nonce, so the lowest pending
 * transaction is at its front. Saves, replacements and updates share one write step that stamps
 * the entry from the clock. Seeding and inspecting entries from a test bypasses the gate, so it
 * neither adds to the counts nor meets a refusal.
 */
#pragma once

// A pending transaction store in memory for the maintenance tests: entries
// by nonce, time stamps from a given clock, a count of each operation, and a
// refusal that can be set for any one operation.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "librelay/txstore/timestamped_transaction.h"
#include "librelay/txstore/tx_store.h"

namespace relay::testing {

class MemoryStore final : public txstore::ITxStore {
 public:
  explicit MemoryStore(std::shared_ptr<const base::IClock> clock) : clock_(std::move(clock)) {}

  /// `operation` ("GetFirstTransaction", "RemoveTransactionsLessThanNonce",
  /// "UpdateTransactionByNonce", ...) fails with `message` from its
  /// `nth` call on (counted from 1 since the store was made); an empty message
  /// lets it succeed again.
  void Refuse(const std::string& operation, std::string message, int nth = 1) {
    // The name is not checked: one that matches no operation's own string is stored but never has
    // an effect.
    std::lock_guard lock(mu_);
    if (message.empty()) {
      refusals_.erase(operation);
    } else {
      // A new refusal replaces the earlier one whole. Since `nth` counts from the store's
      // creation, after two calls an `nth` of 3 fails the next call, and so does 1.
      refusals_[operation] = {nth, std::move(message)};
    }
  }
  /// Puts an entry in place with the given time stamp.
  void Put(const eth::Transaction& tx, int64_t timestamp) {
    std::lock_guard lock(mu_);
    txstore::TimestampedTransaction entry;
    static_cast<eth::Transaction&>(entry) = tx;
    entry.Timestamp = timestamp;
    entries_[tx.nonce] = entry;
  }
  std::vector<txstore::TimestampedTransaction> Entries() const {
    std::lock_guard lock(mu_);
    std::vector<txstore::TimestampedTransaction> out;
    for (const auto& [nonce, entry] : entries_) out.push_back(entry);
    return out;
  }
  /// How often each operation was called.
  int Calls(const std::string& operation) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
  }
  // Refused calls are included, as they are counted before the refusal is looked up.
  int TotalCalls() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [op, count] : calls_) n += count;
    return n;
  }

  base::Error Clear() override {
    std::lock_guard lock(mu_);
    if (auto err = Enter("Clear")) return err;
    entries_.clear();
    return {};
  }
  base::Error Close() override { return {}; }
  base::Result<std::optional<txstore::TimestampedTransaction>> GetFirstTransaction() override {
    std::lock_guard lock(mu_);
    if (auto err = Enter("GetFirstTransaction")) return err;
    // An empty store is a success holding no entry, not an error.
    if (entries_.empty()) return std::optional<txstore::TimestampedTransaction>();
    return std::optional<txstore::TimestampedTransaction>(entries_.begin()->second);
  }
  base::Result<std::vector<txstore::TimestampedTransaction>> ListTransactions() override {
    // The lock is released again before Entries() takes it: the mutex is not recursive, so holding
    // it across both would deadlock.
    if (auto err = EnterLocked("ListTransactions")) return err;
    return Entries();
  }
  base::Error RemoveTransactionsLessThanNonce(uint64_t nonce) override {
    std::lock_guard lock(mu_);
    if (auto err = Enter("RemoveTransactionsLessThanNonce")) return err;
    // The bound itself stays: with nonces 3, 4 and 6, a call with 5 erases 3 and 4 and keeps 6.
    entries_.erase(entries_.begin(), entries_.lower_bound(nonce));
    return {};
  }
  base::Error SaveTransaction(const eth::Transaction& tx) override {
    std::lock_guard lock(mu_);
    if (auto err = Enter("SaveTransaction")) return err;
    Write(tx);
    return {};
  }
  base::Result<txstore::PriorEntry> ReplaceTransaction(const eth::Transaction& tx) override {
    std::lock_guard lock(mu_);
    if (auto err = Enter("ReplaceTransaction")) return err;
    txstore::PriorEntry prior{tx.nonce, std::nullopt};
    if (auto it = entries_.find(tx.nonce); it != entries_.end()) {
      // Encoded before Write overwrites it; if encoding fails, the old entry is still in place.
      auto value = txstore::Encode(it->second);
      if (!value.ok()) return value.err;
      prior.value = std::move(value.value());
    }
    Write(tx);
    return prior;
  }
  base::Error RestoreEntry(const txstore::PriorEntry& prior) override {
    std::lock_guard lock(mu_);
    if (auto err = Enter("RestoreEntry")) return err;
    // No prior value means the nonce was free before the replacement, so undoing it erases the
    // entry.
    if (!prior.value) {
      entries_.erase(prior.nonce);
      return {};
    }
    auto entry = txstore::DecodeTimestampedTransaction(*prior.value);
    if (!entry.ok()) return entry.err;
    // Bypasses Write, so the clock does not stamp the restored entry anew.
    entries_[prior.nonce] = std::move(entry.value());
    return {};
  }
  base::Error UpdateTransactionByNonce(const eth::Transaction& tx) override {
    std::lock_guard lock(mu_);
    if (auto err = Enter("UpdateTransactionByNonce")) return err;
    // An update never creates an entry, unlike a save.
    if (!entries_.count(tx.nonce)) {
      return base::Errorf("Could not find transaction with nonce {}", tx.nonce);
    }
    Write(tx);
    return {};
  }

 private:
  struct Refusal {
    int from = 1;
    std::string message;
  };

  base::Error EnterLocked(const std::string& operation) {
    std::lock_guard lock(mu_);
    return Enter(operation);
  }
  // Counts the call; the refusal set for it, if due.
  base::Error Enter(const std::string& operation) {
    const int n = ++calls_[operation];
    auto it = refusals_.find(operation);
    if (it != refusals_.end() && n >= it->second.from) return base::Error(it->second.message);
    return {};
  }
  // The caller must hold the mutex. An entry with the same nonce is overwritten, and its age
  // starts again from the clock's current second.
  void Write(const eth::Transaction& tx) {
    txstore::TimestampedTransaction entry;
    static_cast<eth::Transaction&>(entry) = tx;
    entry.Timestamp = base::UnixSeconds(clock_->Now());
    entries_[tx.nonce] = entry;
  }

  const std::shared_ptr<const base::IClock> clock_;
  mutable std::mutex mu_;
  std::map<uint64_t, txstore::TimestampedTransaction> entries_;
  std::map<std::string, int> calls_;
  std::map<std::string, Refusal> refusals_;
};

}  // namespace relay::testing
