#pragma once

// The JSON form of a relay request, as clients post it to "/relay".

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "librelay/relay_server/relay_request.h"

namespace relay {

/// The largest request body the decoder reads.
inline constexpr size_t kMaxRelayRequestBytes = size_t{1} << 20;
/// The deepest nesting of arrays and objects a body may have. The parser
/// recurses once per level, so this bounds the stack a request takes; the
/// request itself is one object, and values under keys that name no field
/// are skipped up to this depth.
inline constexpr size_t kMaxRelayRequestDepth = 32;
/// The most digits one integer field may have.
inline constexpr size_t kMaxJsonIntegerDigits = 4096;

/// Decodes one JSON object into `out`, which is first reset to the empty
/// request. The JSON null passes and leaves every field empty.
///
/// Each key names the field of the same name, else the field whose name
/// equals it without regard to letter case; keys naming no field are
/// ignored; of two keys for one field the later wins. Forms accepted:
///   EncodedFunction          a string (null leaves it)
///   ApprovalData, Signature  a string of standard Base64 with fill
///                            characters, CR/LF inside skipped; null = none
///   From, To, RelayHubAddress
///                            a string "0x" and exactly 40 hexadecimal digits
///   GasPrice, GasLimit, RecipientNonce, RelayMaxNonce, RelayFee
///                            a JSON number that is an integer of any size
///                            (at most kMaxJsonIntegerDigits digits),
///                            optionally negative, without fraction or
///                            exponent; null = 0
///
/// Malformed JSON, or a nesting deeper than kMaxRelayRequestDepth, is an
/// error and leaves `out` empty. A value of the wrong
/// type or form is an error naming the field, e.g. "json: cannot unmarshal
/// string into field GasPrice of type big integer"; the other fields are
/// still filled, and the message names the first wrong value.
base::Error DecodeRelayTransactionRequest(std::string_view body, RelayTransactionRequest& out);

/// The request as compact JSON in the form the decoder reads back to the same
/// fields: keys in the record's order, big integers as bare numbers, bytes
/// in standard Base64, addresses in lowercase hexadecimal.
std::string EncodeRelayTransactionRequest(const RelayTransactionRequest& r);

}  // namespace relay
