#include "eth/hex.h"

#include <array>
#include <cstring>

namespace eth {
namespace {

// The two digits of every byte value, looked up a pair at a time.
constexpr std::array<char, 512> kPairs = [] {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (size_t i = 0; i < 256; ++i) {
    pairs[2 * i] = kDigits[i >> 4];
    pairs[2 * i + 1] = kDigits[i & 0x0f];
  }
  return pairs;
}();

// The digits of `b` into `out`, which has room for them.
void PutDigits(char* out, BytesView b) {
  for (uint8_t x : b) {
    std::memcpy(out, &kPairs[2 * size_t{x}], 2);
    out += 2;
  }
}

}  // namespace

std::string HexNoPrefix(BytesView b) {
  std::string out(b.size() * 2, '\0');
  PutDigits(out.data(), b);
  return out;
}

// Written in place: call data and raw transactions run to kilobytes, and a
// prefix added afterwards would copy them again.
std::string Hex(BytesView b) {
  std::string out(2 + b.size() * 2, '\0');
  out[0] = '0';
  out[1] = 'x';
  PutDigits(out.data() + 2, b);
  return out;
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
