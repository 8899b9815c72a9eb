/*
 * Reads a request's call data in one forward pass over digit pairs, ending at the first pair it
 * cannot read.
 */
#include "librelay/relay_server/relay_request.h"

#include "eth/hex.h"

namespace relay {

base::Result<eth::Bytes> DecodeEncodedFunction(std::string_view text, IgnoredHex* ignored) {
  if (text.size() < 2) {
    return base::Error(base::ErrorKind::kInvalidEncodedFunction,
                       "Invalid EncodedFunction: expected a two-character prefix");
  }
  text.remove_prefix(2);
  eth::Bytes data;
  data.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int high = eth::HexDigitValue(text[i]);
    int low = eth::HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) break;
    data.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  // The 2 puts back the dropped prefix: "0xa9059cbbz1" stops the loop at i = 8, which gives offset
  // 10 and count 2.
  if (ignored) *ignored = IgnoredHex{2 + i, text.size() - i};
  return data;
}

}  // namespace relay
