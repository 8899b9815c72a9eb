#pragma once

// The "/relay" replies: the signed transaction and the error object.

#include <string>
#include <string_view>

#include "base/error.h"
#include "eth/transaction.h"

namespace relay {

/// The signed transaction as the compact JSON object
/// {"nonce","gasPrice","gas","to","value","input","v","r","s","hash"} in that
/// order: quantities as "0x" and lowercase hexadecimal without leading zeros
/// ("0x0" for zero), "to" as lowercase hexadecimal or null for a contract
/// creation, "input" as "0x" and lowercase hexadecimal, "hash" the Keccak-256
/// of the signed RLP encoding. An error when the transaction cannot be
/// encoded (a negative value or one wider than 256 bits).
base::Result<std::string> EncodeSignedTransaction(const eth::Transaction& tx);

/// {"error":"<text>"}: the text as a JSON string, no blanks.
std::string EncodeErrorReply(std::string_view text);

}  // namespace relay
