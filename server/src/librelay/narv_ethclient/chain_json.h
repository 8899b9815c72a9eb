#pragma once

// Strict decoding of the node's answers into the chain records. Every error
// names the record and the field ("invalid receipt: field \"status\":
// missing").

#include <boost/json/value.hpp>
#include <utility>
#include <vector>

#include "base/error.h"
#include "eth/chain_types.h"
#include "eth/transaction.h"

namespace ethclient {

/// A block object of "eth_getBlockByNumber": "hash", "parentHash",
/// "number", "timestamp", "gasLimit", "gasUsed" and, when present and not
/// null, "baseFeePerGas".
base::Result<eth::Header> DecodeHeader(const boost::json::value& v);
/// The header and "transactions" as a list of hashes (the form asked with
/// full transactions off).
base::Result<eth::Block> DecodeBlock(const boost::json::value& v);

/// A log object: "address", "topics", "data", "blockNumber",
/// "transactionHash", "transactionIndex", "blockHash", "logIndex" are
/// required; "removed" is false when absent.
base::Result<eth::Log> DecodeLog(const boost::json::value& v);
/// A list of log objects; null counts as the empty list.
base::Result<std::vector<eth::Log>> DecodeLogs(const boost::json::value& v);

/// A receipt: "status", "transactionHash", "blockHash", "blockNumber",
/// "gasUsed", "logs" required; "contractAddress" may be absent or null.
base::Result<eth::Receipt> DecodeReceipt(const boost::json::value& v);

/// A transaction object of "eth_getTransactionByHash": a legacy transaction
/// ("type" absent or "0x0") with "nonce", "gasPrice", "gas", "to" (null for
/// a creation), "value", "input", "v", "r", "s" and "hash", which must be
/// the hash of those fields; pending while "blockNumber" is null.
base::Result<std::pair<eth::Transaction, bool>> DecodeTransactionAnswer(
    const boost::json::value& v);

}  // namespace ethclient
