/*
 * Each operation ignores its arguments and passes a fixed value to Answer, which counts the call
 * and returns either that value or the error last set through FailWith. The error applies to all
 * operations at once and stays until FailWith is called again. One mutex guards the error text,
 * its kind and the counter, so a test may switch the error or read the count while other threads
 * are calling.
 */
#pragma once

// Small scripted stand-ins for the metering tests: a node client whose every
// operation answers with the error set for it (none by default). The
// pending store's double is txstore/testing/memory_store.h. The relay engine's double is
// fake_relay.h.

#include <map>
#include <mutex>
#include <string>

#include "librelay/narv_ethclient/iclient.h"

namespace quenvar::testing {

class ScriptedClient final : public ethclient::IClient {
 public:
  /// The error every later call answers with; an empty text means none.
  void FailWith(std::string text, base::ErrorKind kind = base::ErrorKind::kUnspecified) {
    std::lock_guard lock(mu_);
    error_ = std::move(text);
    // Text and kind change under one lock, so no call pairs a new text with the old kind. With an
    // empty text the kind is stored but not read.
    kind_ = kind;
  }
  // Failed calls count too and FailWith does not reset the number, so a test of one step compares
  // the counts before and after it.
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  base::Result<eth::BigInt> BalanceAt(const eth::Address&,
                                      const std::optional<eth::BigInt>&) override {
    return Answer<eth::BigInt>(eth::BigInt(7));
  }
  base::Result<eth::Block> BlockByNumber(const std::optional<eth::BigInt>&) override {
    return Answer<eth::Block>({});
  }
  base::Result<eth::Bytes> CallContract(const eth::CallMsg&,
                                        const std::optional<eth::BigInt>&) override {
    return Answer<eth::Bytes>(eth::Bytes{1, 2});
  }
  base::Result<eth::Bytes> CodeAt(const eth::Address&, const std::optional<eth::BigInt>&) override {
    return Answer<eth::Bytes>({});
  }
  base::Result<uint64_t> EstimateGas(const eth::CallMsg&) override {
    return Answer<uint64_t>(41000);
  }
  base::Result<std::vector<eth::Log>> FilterLogs(const eth::FilterQuery&) override {
    return Answer<std::vector<eth::Log>>({});
  }
  base::Result<eth::Header> HeaderByNumber(const std::optional<eth::BigInt>&) override {
    return Answer<eth::Header>({});
  }
  base::Result<eth::BigInt> NetworkID() override { return Answer<eth::BigInt>(eth::BigInt(1337)); }
  base::Result<eth::BigInt> ChainID() override { return Answer<eth::BigInt>(eth::BigInt(1337)); }
  base::Result<uint64_t> NonceAt(const eth::Address&, const std::optional<eth::BigInt>&) override {
    return Answer<uint64_t>(3);
  }
  base::Result<eth::Bytes> PendingCodeAt(const eth::Address&) override {
    return Answer<eth::Bytes>({});
  }
  base::Result<uint64_t> PendingNonceAt(const eth::Address&) override {
    // Differs from NonceAt's 3, so a result shows which of the two was asked.
    return Answer<uint64_t>(4);
  }
  // There is no value to return, so the 0 is only a filler for Answer and the error part is the
  // whole result.
  base::Error SendTransaction(const eth::Transaction&) override { return Answer<int>(0).err; }
  base::Result<eth::Bytes> StorageAt(const eth::Address&, const eth::Hash&,
                                     const std::optional<eth::BigInt>&) override {
    return Answer<eth::Bytes>({});
  }
  base::Result<std::shared_ptr<ethclient::ISubscription>> SubscribeFilterLogs(
      const eth::FilterQuery&, std::function<void(const eth::Log&)>) override {
    // Success carries a null subscription and the callback is dropped without being called, so
    // ok() does not mean the pointer can be dereferenced.
    return Answer<std::shared_ptr<ethclient::ISubscription>>(nullptr);
  }
  base::Result<eth::BigInt> SuggestGasPrice() override {
    return Answer<eth::BigInt>(eth::BigInt(5));
  }
  base::Result<std::pair<eth::Transaction, bool>> TransactionByHash(const eth::Hash&) override {
    return Answer<std::pair<eth::Transaction, bool>>({});
  }
  base::Result<eth::Receipt> TransactionReceipt(const eth::Hash&) override {
    return Answer<eth::Receipt>({});
  }

 private:
  template <typename T>
  base::Result<T> Answer(T value) {
    std::lock_guard lock(mu_);
    ++calls_;
    // Built without Error::Answered, so IsAnswer() is false whatever the kind.
    if (!error_.empty()) return base::Error(kind_, error_);
    return value;
  }
  mutable std::mutex mu_;
  std::string error_;
  base::ErrorKind kind_ = base::ErrorKind::kUnspecified;
  int calls_ = 0;
};

}  // namespace quenvar::testing
