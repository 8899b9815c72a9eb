#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/bytes.h"

namespace eth {

struct Transaction;

/// A transaction's encoding, worked out once and kept beside it, so that the
/// store, the node and the reply use the same bytes and the hash is taken
/// once. It holds the fields it was worked out from and is used only while
/// the transaction still has exactly those fields: a field changed after
/// sealing simply makes the encoding be worked out afresh. Copies share it;
/// it is never part of a transaction's value (transactions compare by their
/// fields alone). Immutable once made, but for its hash, which is taken on
/// first use under a lock of its own: any number of threads may read it.
class EncodingMemo {
 public:
  friend bool operator==(const EncodingMemo&, const EncodingMemo&) noexcept { return true; }

 private:
  friend struct Transaction;
  struct Sealed;
  std::shared_ptr<const Sealed> sealed_;
};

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
  BigInt v, r, s;         // signature values; 0 when unsigned
  EncodingMemo encoding;  // set by Seal(); not part of the value

  /// The nine-item RLP list [nonce, gasPrice, gas, to, value, data, v, r, s]:
  /// what a node accepts as a raw signed transaction. Empty when the
  /// transaction is not encodable.
  Bytes EncodeRlp() const;
  /// Keccak-256 of EncodeRlp(); the zero hash when not encodable.
  eth::Hash Hash() const;
  /// Works out the encoding now and keeps it with the transaction (and its
  /// copies) for EncodeRlp(), Hash() and EncodeTransaction(); nothing is
  /// kept for a transaction that is not encodable.
  void Seal();

  friend bool operator==(const Transaction&, const Transaction&) = default;

 private:
  friend base::Result<Bytes> EncodeTransaction(const Transaction& tx);
  friend base::Result<Transaction> DecodeTransaction(BytesView rlp);
  // Keeps `rlp`, known to be this transaction's encoding.
  void SealWith(Bytes rlp);
  const EncodingMemo::Sealed* sealed() const;
};

/// EncodeRlp() with the reason when a value is negative or wider than 256 bits.
base::Result<Bytes> EncodeTransaction(const Transaction& tx);

/// Strict decoding of the nine-item list; trailing bytes are an error, and so
/// is any value the encoder would not produce or a node would not accept.
base::Result<Transaction> DecodeTransaction(BytesView rlp);

}  // namespace eth
