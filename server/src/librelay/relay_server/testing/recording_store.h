#pragma once

// A pending transaction store for the engine's tests: it keeps the saved
// transactions in memory, in the order of the calls, and the entries they
// make (one per nonce), and can be told to refuse saves.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "librelay/txstore/tx_store.h"

namespace relay::testing {

class RecordingStore final : public txstore::ITxStore {
 public:
  /// Every later save fails with `message` (empty: saves succeed again).
  void RefuseSaves(std::string message) {
    std::lock_guard lock(mu_);
    refusal_ = message.empty() ? base::Error() : base::Error(std::move(message));
  }
  /// The transactions saved so far, in order, undone ones included.
  std::vector<eth::Transaction> Saved() const {
    std::lock_guard lock(mu_);
    return saved_;
  }
  /// The entries now held, in nonce order.
  std::vector<eth::Transaction> Entries() const {
    std::lock_guard lock(mu_);
    std::vector<eth::Transaction> out;
    for (const auto& [nonce, tx] : entries_) out.push_back(tx);
    return out;
  }
  /// How many RestoreEntry calls there were.
  size_t Restores() const {
    std::lock_guard lock(mu_);
    return restores_;
  }
  /// Called inside each save, after it is recorded, with the store's lock
  /// not held (to look at the state a crash at that moment would leave).
  void OnSave(std::function<void(const eth::Transaction&)> f) {
    std::lock_guard lock(mu_);
    onSave_ = std::move(f);
  }

  base::Error SaveTransaction(const eth::Transaction& tx) override {
    return ReplaceTransaction(tx).err;
  }
  base::Result<txstore::PriorEntry> ReplaceTransaction(const eth::Transaction& tx) override {
    txstore::PriorEntry prior{tx.nonce, std::nullopt};
    std::function<void(const eth::Transaction&)> hook;
    {
      std::lock_guard lock(mu_);
      if (refusal_) return refusal_;
      saved_.push_back(tx);
      if (auto it = entries_.find(tx.nonce); it != entries_.end()) {
        prior.value = it->second.EncodeRlp();
        it->second = tx;
      } else {
        entries_.emplace(tx.nonce, tx);
      }
      hook = onSave_;
    }
    if (hook) hook(tx);
    return prior;
  }
  base::Error RestoreEntry(const txstore::PriorEntry& prior) override {
    std::lock_guard lock(mu_);
    ++restores_;
    if (prior.value) {
      entries_[prior.nonce] = eth::DecodeTransaction(*prior.value).value();
    } else {
      entries_.erase(prior.nonce);
    }
    return {};
  }
  base::Error Clear() override { return Unused("Clear"); }
  base::Error Close() override { return {}; }
  base::Result<std::optional<txstore::TimestampedTransaction>> GetFirstTransaction() override {
    return Unused("GetFirstTransaction");
  }
  base::Result<std::vector<txstore::TimestampedTransaction>> ListTransactions() override {
    return Unused("ListTransactions");
  }
  base::Error RemoveTransactionsLessThanNonce(uint64_t) override {
    return Unused("RemoveTransactionsLessThanNonce");
  }
  base::Error UpdateTransactionByNonce(const eth::Transaction&) override {
    return Unused("UpdateTransactionByNonce");
  }

 private:
  // Sending never reads or deletes entries; a call here is a fault.
  static base::Error Unused(const char* operation) {
    return base::Errorf("RecordingStore: {} is not expected here", operation);
  }

  mutable std::mutex mu_;
  base::Error refusal_;
  std::vector<eth::Transaction> saved_;
  std::map<uint64_t, eth::Transaction> entries_;
  size_t restores_ = 0;
  std::function<void(const eth::Transaction&)> onSave_;
};

}  // namespace relay::testing
