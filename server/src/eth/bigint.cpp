#include "eth/bigint.h"

#include <algorithm>

#include "eth/hex.h"

namespace eth {

std::string ToDecimal(const BigInt& v) {
  return v.str();
}

base::Result<BigInt> FromDecimal(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && digits[0] == '-') {
    negative = true;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return base::Error("invalid decimal integer: empty");
  BigInt v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::Errorf("invalid decimal integer {:?}", std::string(s));
    v = v * 10 + (c - '0');
  }
  return negative ? BigInt(-v) : v;
}

std::string ToQuantity(const BigInt& v) {
  std::string out;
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
  out.append(hex, hex.find_first_not_of('0'));
  return out;
}

std::string ToQuantity(uint64_t v) {
  return ToQuantity(BigInt(v));
}

base::Result<BigInt> FromQuantity(std::string_view s) {
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) {
    return base::Errorf("invalid quantity {:?}", std::string(s));
  }
  std::string_view digits = s.substr(2);
  if (digits.size() > 1 && digits[0] == '0') {
    return base::Errorf("invalid quantity {:?}: leading zero digits", std::string(s));
  }
  BigInt v = 0;
  for (char c : digits) {
    int d = HexDigitValue(c);
    if (d < 0) return base::Errorf("invalid quantity {:?}", std::string(s));
    v = (v << 4) | d;
  }
  return v;
}

base::Result<uint64_t> Uint64FromQuantity(std::string_view s) {
  auto v = FromQuantity(s);
  if (!v.ok()) return v.err;
  return ToUint64(v.value());
}

Bytes ToBigEndian(const BigInt& v) {
  Bytes out;
  if (v <= 0) return out;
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
  BigInt low = v & BigInt(std::numeric_limits<uint64_t>::max());
  return static_cast<uint64_t>(low);
}

}  // namespace eth
