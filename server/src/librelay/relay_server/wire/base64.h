#pragma once

// Standard Base64 (RFC 4648 alphabet with "=" fill characters), as the relay
// request carries its byte fields.

#include <string>
#include <string_view>

#include "base/error.h"
#include "eth/bytes.h"

namespace relay::wire {

/// The bytes in standard Base64 with fill characters ("" for none).
std::string EncodeBase64(eth::BytesView b);

/// Reads standard Base64: the fill characters are required (the text, less
/// its CR and LF bytes, is a multiple of four long), CR and LF anywhere are
/// skipped, and nothing else but the alphabet is allowed. Unused low bits of
/// the last group are not checked. The error names the offending byte's
/// offset in `s`: "illegal base64 data at input byte N".
base::Result<eth::Bytes> DecodeBase64(std::string_view s);

}  // namespace relay::wire
