#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "eth/bytes.h"

namespace eth {

/// "0x" followed by the lowercase hexadecimal digits of the bytes ("0x" when empty).
std::string Hex(BytesView b);
/// The lowercase hexadecimal digits of the bytes, without prefix.
std::string HexNoPrefix(BytesView b);

/// Strict reading: "0x" or "0X", then an even number of hexadecimal digits of
/// either case. Anything else is an error.
base::Result<Bytes> DecodeHex(std::string_view s);
/// Strict reading of digits without a prefix (even count, either case).
base::Result<Bytes> DecodeHexNoPrefix(std::string_view s);

/// Value of one hexadecimal digit, or -1.
inline int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace eth
