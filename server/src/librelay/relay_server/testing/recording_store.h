#pragma once

// A pending transaction store for the engine's tests: it keeps the saved
// transactions in memory, in the order of the calls, and can be told to
// refuse saves.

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
  /// The transactions saved so far.
  std::vector<eth::Transaction> Saved() const {
    std::lock_guard lock(mu_);
    return saved_;
  }

  base::Error SaveTransaction(const eth::Transaction& tx) override {
    std::lock_guard lock(mu_);
    if (refusal_) return refusal_;
    saved_.push_back(tx);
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
};

}  // namespace relay::testing
