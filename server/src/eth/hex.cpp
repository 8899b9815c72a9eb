#include "eth/hex.h"

namespace eth {
namespace {
constexpr char kDigits[] = "0123456789abcdef";
}

std::string HexNoPrefix(BytesView b) {
  std::string out;
  out.resize(b.size() * 2);
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 0x0f];
  }
  return out;
}

std::string Hex(BytesView b) {
  return "0x" + HexNoPrefix(b);
}

base::Result<Bytes> DecodeHexNoPrefix(std::string_view s) {
  if (s.size() % 2 != 0) return base::Error("hex string of odd length");
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigitValue(s[2 * i]);
    int lo = HexDigitValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Error("invalid hex string");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

base::Result<Bytes> DecodeHex(std::string_view s) {
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) {
    return base::Error("hex string without 0x prefix");
  }
  return DecodeHexNoPrefix(s.substr(2));
}

}  // namespace eth
