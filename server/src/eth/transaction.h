#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/bytes.h"

namespace eth {

/// A legacy Ethereum transaction and its secp256k1 signature values.
///
/// The integer fields must be non-negative and at most 256 bits wide to be
/// encodable; EncodeTransaction reports a transaction that breaks this, and
/// EncodeRlp() and Hash() are then empty and zero.
struct Transaction {
  uint64_t nonce = 0;
  BigInt gasPrice;
  uint64_t gas = 0;           // gas limit
  std::optional<Address> to;  // absent: contract creation (empty RLP string)
  BigInt value;
  Bytes data;
  BigInt v, r, s;  // signature values; 0 when unsigned

  /// The nine-item RLP list [nonce, gasPrice, gas, to, value, data, v, r, s]:
  /// what a node accepts as a raw signed transaction. Empty when the
  /// transaction is not encodable.
  Bytes EncodeRlp() const;
  /// Keccak-256 of EncodeRlp(); the zero hash when not encodable.
  eth::Hash Hash() const;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

/// EncodeRlp() with the reason when a value is negative or wider than 256 bits.
base::Result<Bytes> EncodeTransaction(const Transaction& tx);

/// Strict decoding of the nine-item list; trailing bytes are an error, and so
/// is any value the encoder would not produce or a node would not accept.
base::Result<Transaction> DecodeTransaction(BytesView rlp);

}  // namespace eth
