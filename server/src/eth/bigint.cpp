/*
 * Converts big integers to and from decimal text, JSON-RPC quantities, big-endian bytes and
 * uint64_t. The text readers bound the digit count first, then build the value digit by digit, and
 * return an error rather than a partial value. Quantities that fit in 64 bits are formatted
 * directly; wider ones go through ToBigEndian and its hexadecimal digits. No state is kept between
 * calls.
 */
#include "eth/bigint.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "eth/hex.h"

namespace eth {

std::string ToDecimal(const BigInt& v) {
  return v.str();
}

namespace {

// Digits of the widest value read: 2^256 - 1 has 64 hexadecimal and 78
// decimal digits. Longer texts are refused before any arithmetic, which
// grows with the square of the length.
constexpr size_t kMaxHexDigits = 64;
constexpr size_t kMaxUint64HexDigits = 16;
constexpr size_t kMaxDecimalDigits = 78;

}  // namespace

base::Result<BigInt> FromDecimal(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && digits[0] == '-') {
    negative = true;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return base::Error("invalid decimal integer: empty");
  // The limit counts digits, leading zeros included, and not magnitude: it bounds the work of the
  // loop below.
  if (digits.size() > kMaxDecimalDigits) {
    return base::Errorf("invalid decimal integer: {} digits, more than the {} of a 256-bit value",
                        digits.size(), kMaxDecimalDigits);
  }
  BigInt v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::Errorf("invalid decimal integer {:?}", std::string(s));
    v = v * 10 + (c - '0');
  }
  // Negating a cpp_int may give an expression object, so the explicit BigInt gives both branches
  // one type. "-0" reads as plain zero.
  return negative ? BigInt(-v) : v;
}

std::string ToQuantity(const BigInt& v) {
  // Most quantities (nonces, gas, prices, block numbers) fit in 64 bits.
  if (v >= 0 && v <= std::numeric_limits<uint64_t>::max())
    return ToQuantity(static_cast<uint64_t>(v));
  std::string out;
  // The sign is written apart because ToBigEndian returns no bytes for a negative value: -255
  // becomes "-" and then "0xff".
  BigInt magnitude = v;
  if (v < 0) {
    out.push_back('-');
    magnitude = -v;
  }
  out.append("0x");
  if (magnitude == 0) {
    out.push_back('0');
    return out;
  }
  std::string hex = HexNoPrefix(ToBigEndian(magnitude));
  // The bytes are minimal but the first may still print a zero digit: 2^64 starts with byte 01, so
  // its text "01..." loses one zero. Zero has returned above, so a nonzero digit is found.
  out.append(hex, hex.find_first_not_of('0'));
  return out;
}

std::string ToQuantity(uint64_t v) {
  return fmt::format("0x{:x}", v);
}

namespace {

// The digits of a quantity after its "0x", or an error; no more than
// `maxDigits` of them (checked before the text is quoted or parsed).
base::Result<std::string_view> QuantityDigits(std::string_view s, size_t maxDigits,
                                              std::string_view type) {
  // Without a prefix the whole text counts as digits, so an overlong text of either kind is
  // refused before it is copied into a message.
  bool prefixed = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  size_t digits = prefixed ? s.size() - 2 : s.size();
  if (digits > maxDigits) {
    return base::Errorf("invalid quantity: {} digits, more than the {} of a {} value", digits,
                        maxDigits, type);
  }
  if (!prefixed || digits == 0) return base::Errorf("invalid quantity {:?}", std::string(s));
  return s.substr(2);
}

}  // namespace

base::Result<BigInt> FromQuantity(std::string_view s) {
  auto checked = QuantityDigits(s, kMaxHexDigits, "256-bit");
  if (checked.err) return checked.err;
  std::string_view digits = checked.value();
  // "0x0" passes, while "0x00" and "0x01" are refused.
  if (digits.size() > 1 && digits[0] == '0') {
    return base::Errorf("invalid quantity {:?}: leading zero digits", std::string(s));
  }
  BigInt v = 0;
  for (char c : digits) {
    int d = HexDigitValue(c);
    if (d < 0) return base::Errorf("invalid quantity {:?}", std::string(s));
    // Each digit adds four bits: "0x1f" gives 1, then 1 * 16 + 15 = 31.
    v = (v << 4) | d;
  }
  return v;
}

base::Result<uint64_t> Uint64FromQuantity(std::string_view s) {
  // Applies the tighter limit first; FromQuantity then checks the digits and leading zeros.
  if (auto checked = QuantityDigits(s, kMaxUint64HexDigits, "64-bit"); checked.err) {
    return checked.err;
  }
  auto v = FromQuantity(s);
  if (!v.ok()) return v.err;
  return ToUint64(v.value());
}

Bytes ToBigEndian(const BigInt& v) {
  Bytes out;
  // Negative values also give no bytes, so a caller that must tell them from zero has to test the
  // sign first.
  if (v <= 0) return out;
  if (v <= std::numeric_limits<uint64_t>::max()) {
    auto x = static_cast<uint64_t>(v);
    // Rounds the bit count up to whole bytes: 1024 has 11 bits, (11 + 7) / 8 = 2, giving 04 00.
    const int bytes = (std::bit_width(x) + 7) / 8;
    out.resize(static_cast<size_t>(bytes));
    for (int i = bytes - 1; i >= 0; --i) {
      out[static_cast<size_t>(i)] = static_cast<uint8_t>(x);
      x >>= 8;
    }
    return out;
  }
  boost::multiprecision::export_bits(v, std::back_inserter(out), 8, true);
  return out;
}

BigInt FromBigEndian(BytesView b) {
  BigInt v = 0;
  if (b.empty()) return v;
  boost::multiprecision::import_bits(v, b.begin(), b.end(), 8, true);
  return v;
}

base::Result<uint64_t> ToUint64(const BigInt& v) {
  if (v < 0 || v > std::numeric_limits<uint64_t>::max()) {
    return base::Errorf("integer {} does not fit in 64 bits", v.str());
  }
  return static_cast<uint64_t>(v);
}

uint64_t LowUint64(const BigInt& v) {
  // Masking before the cast drops the higher bits: 2^64 + 5 gives 5.
  BigInt low = v & BigInt(std::numeric_limits<uint64_t>::max());
  return static_cast<uint64_t>(low);
}

}  // namespace eth
