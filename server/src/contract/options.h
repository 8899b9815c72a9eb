#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "contract/context.h"
#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/signer.h"
#include "eth/transaction.h"

namespace bind {

/// Signs an unsigned transaction for `from` under `scheme`, returning the
/// signed transaction or why it could not.
using SignerFn = std::function<base::Result<eth::Transaction>(
    eth::SigningScheme scheme, const eth::Address& from, eth::Transaction tx)>;

/// Options of a view call. A default-constructed record means all defaults:
/// the latest block, the zero address as caller, no cancellation.
struct CallOptions {
  bool Pending = false;                    ///< ask the pending state instead of a mined block
  eth::Address From;                       ///< the caller of the view call
  std::optional<eth::BigInt> BlockNumber;  ///< absent: the latest block
  std::shared_ptr<bind::Context> Context;  ///< absent: none
};

/// Options of a transaction to the contract.
struct TransactOptions {
  eth::Address From;                       ///< the sending account
  std::optional<eth::BigInt> Nonce;        ///< absent: the node's pending nonce of From
  SignerFn Signer;                         ///< absent: the transaction cannot be sent
  std::optional<eth::BigInt> Value;        ///< wei; absent: 0
  std::optional<eth::BigInt> GasPrice;     ///< wei; absent: the node's suggestion
  uint64_t GasLimit = 0;                   ///< 0: estimated by the node
  std::shared_ptr<bind::Context> Context;  ///< absent: none
};

/// Options of a log query.
struct FilterOptions {
  uint64_t Start = 0;                      ///< first block
  std::optional<uint64_t> End;             ///< last block; absent: the latest block
  std::shared_ptr<bind::Context> Context;  ///< absent: none
};

/// Options of a live watch of logs.
struct WatchOptions {
  std::optional<uint64_t> Start;           ///< first block; absent: from now on
  std::shared_ptr<bind::Context> Context;  ///< absent: none
};

}  // namespace bind
