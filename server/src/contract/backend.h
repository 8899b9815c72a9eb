#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/subscription.h"
#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/bytes.h"
#include "eth/chain_types.h"
#include "eth/transaction.h"

/// The roles in which a bound contract uses the node. Block numbers are
/// absent for the latest block; every operation returns an error value.
namespace bind {

/// A live log subscription of a backend, or the delivery of an iterator or
/// a watch.
using ISubscription = base::ISubscription;

/// Read-only calls against mined state.
class IContractCaller {
 public:
  virtual ~IContractCaller() = default;
  virtual base::Result<eth::Bytes> CodeAt(const eth::Address& account,
                                          const std::optional<eth::BigInt>& block) = 0;
  virtual base::Result<eth::Bytes> CallContract(const eth::CallMsg& msg,
                                                const std::optional<eth::BigInt>& block) = 0;
  /// Independent calls at one block, one result per message in order. A
  /// node client sends them together (one round trip); this default makes
  /// them one after the other.
  virtual std::vector<base::Result<eth::Bytes>> CallContracts(
      const std::vector<eth::CallMsg>& msgs, const std::optional<eth::BigInt>& block) {
    std::vector<base::Result<eth::Bytes>> out;
    out.reserve(msgs.size());
    for (const auto& m : msgs) out.push_back(CallContract(m, block));
    return out;
  }
};

/// What makes independent view calls at one block, as
/// IContractCaller::CallContracts does: one result per message, in order. A
/// caller of a bound contract may send a batch by its own means this way, to
/// carry requests of its own in the same round trip.
using CallsSender = std::function<std::vector<base::Result<eth::Bytes>>(
    const std::vector<eth::CallMsg>& msgs, const std::optional<eth::BigInt>& block)>;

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
  /// backend's, until the subscription ends; the subscription's end (and its
  /// failure) is seen through ISubscription::OnEnd. `sink` must not block:
  /// the thread that runs it may be the only reader of the connection.
  virtual base::Result<std::shared_ptr<ISubscription>> SubscribeFilterLogs(
      const eth::FilterQuery& query, std::function<void(const eth::Log&)> sink) = 0;
};

/// All three roles in one object: what a binding's New<Type> takes. The
/// relay's node client is one. A backend that is not also an
/// IPendingContractCaller fails pending view calls with "backend does not
/// support pending state".
class IContractBackend : public IContractCaller,
                         public IContractTransactor,
                         public IContractFilterer {};

}  // namespace bind
