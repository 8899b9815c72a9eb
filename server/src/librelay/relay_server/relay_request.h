#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/bytes.h"

namespace relay {

/// One client's request to relay a call, as posted to "/relay".
struct RelayTransactionRequest {
  /// The call data for the recipient in hexadecimal, after a two-character
  /// prefix (normally "0x"); read with DecodeEncodedFunction.
  std::string EncodedFunction;
  /// Handed to the hub unchanged.
  eth::Bytes ApprovalData;
  /// The sender's signature of the request; handed to the hub unchanged.
  eth::Bytes Signature;
  /// The sender on whose behalf the call is made.
  eth::Address From;
  /// The recipient contract.
  eth::Address To;
  /// Wei per gas the sender offers; also the price of the relay's transaction.
  eth::BigInt GasPrice;
  /// Gas the relayed call may use (the hub's relayed-call stipend).
  eth::BigInt GasLimit;
  /// The sender's nonce at the hub.
  eth::BigInt RecipientNonce;
  /// The highest nonce of the relay's account the sender accepts.
  eth::BigInt RelayMaxNonce;
  /// The fee the sender offers the relay, in percent.
  eth::BigInt RelayFee;
  /// The hub the sender means.
  eth::Address RelayHubAddress;
};

/// The call data of an EncodedFunction text. The first two characters are
/// dropped unexamined; the rest is read as pairs of hexadecimal digits of
/// either case, up to the first character that is not one or before a final
/// unpaired digit, without error: "0x" gives no bytes, "0xa9059cbbz1" gives
/// a9 05 9c bb. Only a text shorter than two characters is an error. When
/// `ignored` is given it receives where the reading stopped: the offset in
/// `text` of the first character not read, and how many were left.
struct IgnoredHex {
  size_t offset = 0;
  size_t count = 0;  // 0: the whole text was read
};
base::Result<eth::Bytes> DecodeEncodedFunction(std::string_view text,
                                               IgnoredHex* ignored = nullptr);

}  // namespace relay
