#pragma once

#include "base/error.h"
#include "eth/bigint.h"
#include "eth/bytes.h"
#include "eth/transaction.h"

/// Internal to the transaction and signer code: the field encodings shared by
/// the raw transaction and the signing hashes.
namespace eth::tx_fields {

/// Widest integer of a transaction field (uint256), in bytes.
constexpr size_t kMaxIntBytes = 32;

/// Appends a uint256 field; an error for a negative or wider value.
base::Error AppendUint256(Bytes& out, const BigInt& v, const char* name);

/// Appends the encodings of nonce, gasPrice, gas, to, value and data: the
/// payload that both signing schemes start from.
base::Error AppendUnsigned(Bytes& out, const Transaction& tx);

}  // namespace eth::tx_fields
