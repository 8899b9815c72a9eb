/*
 * Stands in for a node without any network: calls arrive through the ethclient::IClient interface
 * and run on the caller's thread. Five operations forward their arguments to a replaceable
 * function and hand back its result unchanged; the others can only fail. Every operation, failing
 * or not, is counted before its outcome is decided, so a test can check how often the engine
 * asked. The counters are atomic, but the functions are plain members without a lock, hence the
 * need to fill them first.
 */
#pragma once

// A node client for tests of the engine: each operation calls the function
// the test put in its slot, or fails with "FakeClient: <operation> not set".
// The slots must be filled before other threads use the client.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "librelay/narv_ethclient/iclient.h"

namespace relay::testing {

// The atomic counters make this type non-copyable, so a test and the engine have to share one
// instance, by pointer or reference.
class FakeClient final : public ethclient::IClient {
 public:
  using OptBlock = std::optional<eth::BigInt>;

  // No lock is held while a slot runs, so it may block or call the client again, but it must be
  // thread-safe itself if several threads call the operation.
  std::function<base::Result<eth::BigInt>(const eth::Address&, const OptBlock&)> balanceAt;
  std::function<base::Result<eth::BigInt>()> chainID;
  std::function<base::Result<eth::BigInt>()> networkID;
  std::function<base::Result<eth::BigInt>()> suggestGasPrice;
  std::function<base::Result<eth::Bytes>(const eth::CallMsg&, const OptBlock&)> callContract;

  /// How many operations were called in all, and how many times each slot's.
  std::atomic<int> calls{0};
  // Goes up even when the slot is empty. Two BalanceAt calls and one CodeAt call leave `calls` at
  // 3 and this at 2.
  std::atomic<int> balanceAtCalls{0};
  std::atomic<int> chainIDCalls{0};
  std::atomic<int> networkIDCalls{0};
  std::atomic<int> suggestGasPriceCalls{0};
  std::atomic<int> callContractCalls{0};

  base::Result<eth::BigInt> BalanceAt(const eth::Address& account, const OptBlock& block) override {
    // Counted before the slot runs, so a slot that reads the counters sees its own call included,
    // and one that blocks is already visible to other threads.
    ++calls;
    ++balanceAtCalls;
    // Uses Unset rather than NotSet, because the call is already counted above and NotSet would
    // count it twice.
    return balanceAt ? balanceAt(account, block) : Unset("BalanceAt");
  }
  base::Result<eth::Block> BlockByNumber(const OptBlock&) override {
    return NotSet("BlockByNumber");
  }
  base::Result<eth::Bytes> CallContract(const eth::CallMsg& msg, const OptBlock& block) override {
    ++calls;
    ++callContractCalls;
    return callContract ? callContract(msg, block) : Unset("CallContract");
  }
  base::Result<eth::Bytes> CodeAt(const eth::Address&, const OptBlock&) override {
    return NotSet("CodeAt");
  }
  base::Result<uint64_t> EstimateGas(const eth::CallMsg&) override { return NotSet("EstimateGas"); }
  base::Result<std::vector<eth::Log>> FilterLogs(const eth::FilterQuery&) override {
    return NotSet("FilterLogs");
  }
  base::Result<eth::Header> HeaderByNumber(const OptBlock&) override {
    return NotSet("HeaderByNumber");
  }
  base::Result<eth::BigInt> ChainID() override {
    ++calls;
    ++chainIDCalls;
    return chainID ? chainID() : Unset("ChainID");
  }
  base::Result<eth::BigInt> NetworkID() override {
    ++calls;
    ++networkIDCalls;
    return networkID ? networkID() : Unset("NetworkID");
  }
  base::Result<uint64_t> NonceAt(const eth::Address&, const OptBlock&) override {
    return NotSet("NonceAt");
  }
  base::Result<eth::Bytes> PendingCodeAt(const eth::Address&) override {
    return NotSet("PendingCodeAt");
  }
  base::Result<uint64_t> PendingNonceAt(const eth::Address&) override {
    return NotSet("PendingNonceAt");
  }
  base::Error SendTransaction(const eth::Transaction&) override {
    return NotSet("SendTransaction");
  }
  base::Result<eth::Bytes> StorageAt(const eth::Address&, const eth::Hash&,
                                     const OptBlock&) override {
    return NotSet("StorageAt");
  }
  // The log callback is dropped without being called, since no subscription is ever made.
  base::Result<std::shared_ptr<ethclient::ISubscription>> SubscribeFilterLogs(
      const eth::FilterQuery&, std::function<void(const eth::Log&)>) override {
    return NotSet("SubscribeFilterLogs");
  }
  base::Result<eth::BigInt> SuggestGasPrice() override {
    ++calls;
    ++suggestGasPriceCalls;
    return suggestGasPrice ? suggestGasPrice() : Unset("SuggestGasPrice");
  }
  base::Result<std::pair<eth::Transaction, bool>> TransactionByHash(const eth::Hash&) override {
    return NotSet("TransactionByHash");
  }
  base::Result<eth::Receipt> TransactionReceipt(const eth::Hash&) override {
    return NotSet("TransactionReceipt");
  }

 private:
  // Only builds the error and leaves the counters alone.
  static base::Error Unset(const char* operation) {
    return base::Errorf("FakeClient: {} not set", operation);
  }
  // For operations without a slot: this is their only counting step. The plain error it returns
  // converts to whichever Result type the operation declares.
  base::Error NotSet(const char* operation) {
    ++calls;
    return Unset(operation);
  }
};

}  // namespace relay::testing
