#pragma once

// The JSON-RPC parameters the node client sends: block selectors, the call
// object and the filter object, in the exact key order the node sees.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "eth/bigint.h"
#include "eth/chain_types.h"

namespace ethclient {

/// A block number as a quantity, "latest" when absent. A negative number is
/// an error ("invalid block number -1"): no tag is spelled that way.
base::Result<std::string> BlockParam(const std::optional<eth::BigInt>& block);

/// {"from", "to" (address or null), "data" (when not empty), "value" (when
/// set), "gas" (when not zero), "gasPrice" (when set)}, in that order.
/// Negative amounts are an error.
base::Result<boost::json::object> CallObject(const eth::CallMsg& msg);

/// {"address": [..], "topics": [[..] or null, ..], "fromBlock" ("0x0" when
/// absent), "toBlock" ("latest" when absent)} for "eth_getLogs". Every topic
/// position is kept, trailing empty ones included (as null).
base::Result<boost::json::object> FilterObject(const eth::FilterQuery& query);

/// The same for "eth_subscribe" "logs": "address" and "topics", then
/// "fromBlock" and "toBlock" only when set.
base::Result<boost::json::object> SubscribeFilterObject(const eth::FilterQuery& query);

}  // namespace ethclient
