#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/subscription.h"
#include "contract/backend.h"
#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/chain_types.h"
#include "eth/transaction.h"

namespace ethclient {

/// A live stream of notifications from the node.
using ISubscription = base::ISubscription;

/// An account's balance and view calls asked together: the balance's result
/// and one result per call, in order.
struct BalanceAndCalls {
  base::Result<eth::BigInt> balance;
  std::vector<base::Result<eth::Bytes>> calls;
};

/// The node as the engine and the hub binding see it. Block numbers are
/// absent for the latest block. Every operation returns an error value.
/// It is the backend of the hub binding in all three roles (the operations
/// that the binding needs are declared there too).
class IClient : public bind::IContractBackend {
 public:
  ~IClient() override = default;

  virtual base::Result<eth::BigInt> BalanceAt(const eth::Address& account,
                                              const std::optional<eth::BigInt>& block) = 0;
  /// BalanceAt and CallContracts at one block, sent together (one round
  /// trip where the node takes batches). This default asks one after the
  /// other.
  virtual BalanceAndCalls BalanceAndCallContracts(const eth::Address& account,
                                                  const std::vector<eth::CallMsg>& msgs,
                                                  const std::optional<eth::BigInt>& block) {
    BalanceAndCalls out{BalanceAt(account, block), {}};
    out.calls = CallContracts(msgs, block);
    return out;
  }
  virtual base::Result<eth::Block> BlockByNumber(const std::optional<eth::BigInt>& block) = 0;
  /// The chain id that EIP-155 signatures cover ("eth_chainId").
  virtual base::Result<eth::BigInt> ChainID() = 0;
  base::Result<eth::Bytes> CallContract(const eth::CallMsg& msg,
                                        const std::optional<eth::BigInt>& block) override = 0;
  base::Result<eth::Bytes> CodeAt(const eth::Address& account,
                                  const std::optional<eth::BigInt>& block) override = 0;
  base::Result<uint64_t> EstimateGas(const eth::CallMsg& msg) override = 0;
  base::Result<std::vector<eth::Log>> FilterLogs(const eth::FilterQuery& query) override = 0;
  virtual base::Result<eth::Header> HeaderByNumber(const std::optional<eth::BigInt>& block) = 0;
  virtual base::Result<eth::BigInt> NetworkID() = 0;
  virtual base::Result<uint64_t> NonceAt(const eth::Address& account,
                                         const std::optional<eth::BigInt>& block) = 0;
  base::Result<eth::Bytes> PendingCodeAt(const eth::Address& account) override = 0;
  base::Result<uint64_t> PendingNonceAt(const eth::Address& account) override = 0;
  base::Error SendTransaction(const eth::Transaction& tx) override = 0;
  virtual base::Result<eth::Bytes> StorageAt(const eth::Address& account, const eth::Hash& slot,
                                             const std::optional<eth::BigInt>& block) = 0;
  /// Delivers each matching log to `sink` in order, on a thread of the
  /// client's, until the subscription ends.
  base::Result<std::shared_ptr<ISubscription>> SubscribeFilterLogs(
      const eth::FilterQuery& query, std::function<void(const eth::Log&)> sink) override = 0;
  base::Result<eth::BigInt> SuggestGasPrice() override = 0;
  /// The transaction and whether it is still pending.
  virtual base::Result<std::pair<eth::Transaction, bool>> TransactionByHash(
      const eth::Hash& hash) = 0;
  virtual base::Result<eth::Receipt> TransactionReceipt(const eth::Hash& hash) = 0;
};

}  // namespace ethclient
