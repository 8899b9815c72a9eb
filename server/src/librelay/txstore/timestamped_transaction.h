#pragma once

// One entry of the pending transaction store and its stored value:
//
//   offset 0, 8 bytes   Timestamp, signed 64-bit, two's complement, big-endian
//   offset 8, the rest  the signed transaction's RLP encoding (the nine-item
//                       list a node accepts as a raw transaction)
//
// No length or version field: the RLP item fills the rest of the value.

#include <cstdint>

#include "base/error.h"
#include "eth/bytes.h"
#include "eth/transaction.h"

namespace txstore {

/// A signed transaction and the time its entry was last written, in whole
/// Unix seconds (UTC) of the store's clock. Every accessor of the
/// transaction is available on the record.
struct TimestampedTransaction : eth::Transaction {
  int64_t Timestamp = 0;

  friend bool operator==(const TimestampedTransaction&, const TimestampedTransaction&) = default;
};

/// The stored value of the record, or the RLP encoder's error.
base::Result<eth::Bytes> Encode(const TimestampedTransaction& tx);

/// A new record from a stored value. A value shorter than 8 bytes, and any
/// error of the strict RLP decoder (trailing bytes included), is an error.
base::Result<TimestampedTransaction> DecodeTimestampedTransaction(eth::BytesView value);

}  // namespace txstore
