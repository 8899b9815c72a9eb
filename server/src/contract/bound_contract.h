#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "contract/backend.h"
#include "contract/log_delivery.h"
#include "contract/options.h"
#include "contract/watch.h"
#include "eth/abi/model.h"
#include "eth/abi/value.h"
#include "eth/address.h"
#include "eth/chain_types.h"
#include "eth/fixed_bytes.h"
#include "eth/transaction.h"

namespace bind {

/// Topic values for the indexed fields of an event: one list per indexed
/// field, in field order; an empty list (or a missing trailing one) matches
/// any value. The topic lists sent start with the event's topic 0 (except for
/// an anonymous event), followed by these.
using TopicQuery = std::vector<std::vector<eth::abi::Value>>;

/// A contract at an address with its parsed ABI and the node in its three
/// roles. It does not change after construction, so any number of threads
/// may use it at once. Functions and events are named as in the ABI.
class BoundContract {
 public:
  BoundContract(const eth::Address& address, eth::abi::Abi abi,
                std::shared_ptr<IContractCaller> caller,
                std::shared_ptr<IContractTransactor> transactor,
                std::shared_ptr<IContractFilterer> filterer);

  const eth::Address& address() const noexcept { return address_; }
  const eth::abi::Abi& abi() const noexcept { return abi_; }

  /// Calls the view function `method` with `args` and decodes its outputs.
  /// Empty return data from an address without code fails with "no contract
  /// code at given address"; a pending call needs a caller that offers the
  /// pending state, else "backend does not support pending state".
  base::Result<eth::abi::NamedValues> Call(const CallOptions& opts, std::string_view method,
                                           const std::vector<eth::abi::Value>& args) const;

  /// One view call, packed: the function and its call data.
  struct PackedCall {
    const eth::abi::Function* fn = nullptr;
    eth::Bytes data;
  };
  /// Packs a call of the view function `method`; a value that does not fit
  /// its ABI type fails here, before anything is sent.
  base::Result<PackedCall> Pack(std::string_view method,
                                const std::vector<eth::abi::Value>& args) const;
  /// Makes the packed calls together (one round trip where the node takes
  /// them together, see IContractCaller::CallContracts) and decodes each
  /// answer as Call does; one result per call, in order. Pending calls go
  /// one after the other. With `send`, the calls at a block go through it
  /// instead of the caller's CallContracts (pending calls never do).
  std::vector<base::Result<eth::abi::NamedValues>> CallMany(
      const CallOptions& opts, const std::vector<PackedCall>& calls,
      const CallsSender& send = nullptr) const;

  /// Builds, signs (pre-EIP-155) and sends a transaction calling `method`
  /// with `args`, filling in what the options leave unset from the node.
  /// Returns the signed transaction once the node accepted it.
  base::Result<eth::Transaction> Transact(const TransactOptions& opts, std::string_view method,
                                          const std::vector<eth::abi::Value>& args) const;

  /// Queries the logs of `event` matching `query` once ("eth_getLogs") and
  /// returns them as a stream for an iterator; a failed query makes none.
  base::Result<LogStream> FilterLogs(const FilterOptions& opts, std::string_view event,
                                     const TopicQuery& query) const;

  /// Subscribes to the logs of `event` matching `query` as they come; the
  /// result is handed to StartWatch.
  base::Result<LogWatch> WatchLogs(const WatchOptions& opts, std::string_view event,
                                   const TopicQuery& query) const;

  /// Decodes a log of `event` into its fields, in field order.
  base::Result<eth::abi::NamedValues> UnpackLog(std::string_view event, const eth::Log& log) const;

 private:
  base::Result<const eth::abi::Function*> Method(std::string_view name) const;
  base::Result<const eth::abi::Event*> EventNamed(std::string_view name) const;
  base::Result<std::vector<std::vector<eth::Hash>>> Topics(const eth::abi::Event& event,
                                                           const TopicQuery& query) const;
  /// The query for the logs of `event` matching `query` at this address; no
  /// block range.
  base::Result<eth::FilterQuery> LogQuery(std::string_view event, const TopicQuery& query) const;
  base::Result<eth::Bytes> ViewCall(const CallOptions& opts, const eth::CallMsg& msg) const;
  /// The message of a view call made with `opts`.
  eth::CallMsg Message(const CallOptions& opts, const PackedCall& call) const;
  base::Result<uint64_t> GasLimit(const TransactOptions& opts, const eth::BigInt& value,
                                  const eth::Bytes& data) const;

  /// The selector of `fn`, one of `abi_`'s functions, and the topic of `ev`,
  /// one of its events: worked out once, at construction.
  const eth::FixedBytes<4>& SelectorOf(const eth::abi::Function& fn) const;
  const eth::Hash& TopicOf(const eth::abi::Event& ev) const;

  const eth::Address address_;
  const eth::abi::Abi abi_;
  const std::vector<eth::FixedBytes<4>> selectors_;  // by index into abi_.functions
  const std::vector<eth::Hash> topics_;              // by index into abi_.events
  const std::shared_ptr<IContractCaller> caller_;
  IPendingContractCaller* const pending_;  // the caller's pending role, or none
  const std::shared_ptr<IContractTransactor> transactor_;
  const std::shared_ptr<IContractFilterer> filterer_;
};

/// A bound contract whose roles are played by the given objects.
std::shared_ptr<const BoundContract> NewBoundContract(
    const eth::Address& address, eth::abi::Abi abi, std::shared_ptr<IContractCaller> caller,
    std::shared_ptr<IContractTransactor> transactor, std::shared_ptr<IContractFilterer> filterer);

/// A bound contract whose three roles are played by `backend`.
std::shared_ptr<const BoundContract> NewBoundContract(const eth::Address& address,
                                                      eth::abi::Abi abi,
                                                      std::shared_ptr<IContractBackend> backend);

}  // namespace bind
