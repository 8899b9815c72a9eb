#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/bytes.h"

namespace eth {

/// The arguments of a contract call or a gas estimate ("eth_call",
/// "eth_estimateGas"). On the wire: "from" always, "to" (or null), "data"
/// when not empty, "value" and "gasPrice" when set, "gas" when not zero.
struct CallMsg {
  Address from;
  std::optional<Address> to;
  uint64_t gas = 0;
  std::optional<BigInt> gasPrice;
  std::optional<BigInt> value;
  Bytes data;
};

/// A log query ("eth_getLogs"). An empty inner topic list matches any value
/// and is sent as null.
struct FilterQuery {
  std::optional<BigInt> fromBlock;  // absent: "0x0"
  std::optional<BigInt> toBlock;    // absent: "latest"
  std::vector<Address> addresses;
  std::vector<std::vector<Hash>> topics;
};

/// One event log as the node reports it.
struct Log {
  Address address;
  std::vector<Hash> topics;
  Bytes data;
  uint64_t blockNumber = 0;
  Hash txHash;
  uint64_t txIndex = 0;
  Hash blockHash;
  uint64_t index = 0;
  bool removed = false;
};

/// A block header; the relay reads its number and timestamp.
struct Header {
  Hash hash;
  Hash parentHash;
  BigInt number;
  uint64_t time = 0;
  uint64_t gasLimit = 0;
  uint64_t gasUsed = 0;
  std::optional<BigInt> baseFee;
};

/// A block with its transaction hashes.
struct Block {
  Header header;
  std::vector<Hash> transactions;
};

/// The node's record of a mined transaction; the relay reads its status.
struct Receipt {
  uint64_t status = 0;  // 1 means success
  Hash txHash;
  Hash blockHash;
  uint64_t blockNumber = 0;
  uint64_t gasUsed = 0;
  std::optional<Address> contractAddress;
  std::vector<Log> logs;
};

}  // namespace eth
