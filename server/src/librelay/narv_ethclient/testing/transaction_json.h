#pragma once

// The node's "eth_getTransactionByHash" answer for a legacy transaction, as
// fake nodes give it: pending (no block), every field the client decodes.

#include <boost/json.hpp>

#include "eth/hex.h"
#include "eth/transaction.h"

namespace ethclient::testing {

inline boost::json::object TransactionJson(const eth::Transaction& tx) {
  return {{"hash", tx.Hash().Hex()},
          {"nonce", eth::ToQuantity(tx.nonce)},
          {"blockNumber", nullptr},
          {"gas", eth::ToQuantity(tx.gas)},
          {"gasPrice", eth::ToQuantity(tx.gasPrice)},
          {"to", tx.to->Hex()},
          {"value", eth::ToQuantity(tx.value)},
          {"input", eth::Hex(tx.data)},
          {"v", eth::ToQuantity(tx.v)},
          {"r", eth::ToQuantity(tx.r)},
          {"s", eth::ToQuantity(tx.s)}};
}

}  // namespace ethclient::testing
