#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/bytes.h"
#include "eth/chain_types.h"
#include "eth/transaction.h"
#include "librelay/narv_ethclient/iclient.h"

/// The roles in which a bound contract uses the node. Block numbers are
/// absent for the latest block; every operation returns an error value.
namespace bind {

/// Read-only calls against mined state.
class IContractCaller {
 public:
  virtual ~IContractCaller() = default;
  virtual base::Result<eth::Bytes> CodeAt(const eth::Address& account,
                                          const std::optional<eth::BigInt>& block) = 0;
  virtual base::Result<eth::Bytes> CallContract(const eth::CallMsg& msg,
                                                const std::optional<eth::BigInt>& block) = 0;
};

/// Read-only calls against the pending state. A caller that also offers this
/// role serves view calls with `CallOptions::Pending` set.
class IPendingContractCaller {
 public:
  virtual ~IPendingContractCaller() = default;
  virtual base::Result<eth::Bytes> PendingCodeAt(const eth::Address& account) = 0;
  virtual base::Result<eth::Bytes> PendingCallContract(const eth::CallMsg& msg) = 0;
};

/// What a transaction needs: the nonce, a gas price, a gas estimate and the
/// hand-over of the signed transaction.
class IContractTransactor {
 public:
  virtual ~IContractTransactor() = default;
  virtual base::Result<eth::Bytes> PendingCodeAt(const eth::Address& account) = 0;
  virtual base::Result<uint64_t> PendingNonceAt(const eth::Address& account) = 0;
  virtual base::Result<eth::BigInt> SuggestGasPrice() = 0;
  virtual base::Result<uint64_t> EstimateGas(const eth::CallMsg& msg) = 0;
  virtual base::Error SendTransaction(const eth::Transaction& tx) = 0;
};

/// Log queries and live log subscriptions.
class IContractFilterer {
 public:
  virtual ~IContractFilterer() = default;
  virtual base::Result<std::vector<eth::Log>> FilterLogs(const eth::FilterQuery& query) = 0;
  /// Delivers each matching log to `sink` in order, on a thread of the
  /// backend's, until the subscription ends.
  virtual base::Result<std::shared_ptr<ethclient::ISubscription>> SubscribeFilterLogs(
      const eth::FilterQuery& query, std::function<void(const eth::Log&)> sink) = 0;
};

/// All three roles in one object.
class IContractBackend : public IContractCaller,
                         public IContractTransactor,
                         public IContractFilterer {};

/// The node client in all three roles. It offers no pending calls (the node
/// client has no pending variant of "eth_call"), so a pending view call
/// through it fails with "backend does not support pending state".
std::shared_ptr<IContractBackend> NewClientBackend(std::shared_ptr<ethclient::IClient> client);

}  // namespace bind
