/*
 * Turns addresses into checksummed text and reads addresses and hashes from text, either leniently
 * or by the strict FromHex.
 */
#include "eth/address.h"

#include <cctype>

#include "eth/keccak.h"

namespace eth {

std::string Checksum(const Address& a) {
  std::string hex = HexNoPrefix(BytesView(a));
  // Hashes the lowercase digits, so this must precede the loop that changes their case. Digit i is
  // then governed by nibble i of the hash, high half first.
  Hash h = Keccak256(AsBytes(hex));
  for (size_t i = 0; i < hex.size(); ++i) {
    uint8_t nibble = (i % 2 == 0) ? (h.data()[i / 2] >> 4) : (h.data()[i / 2] & 0x0f);
    if (hex[i] >= 'a' && hex[i] <= 'f' && nibble >= 8) {
      hex[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    }
  }
  return "0x" + hex;
}

Address AddressFromLenient(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  std::string digits;
  // "123" becomes "0123" and decodes to 01 23.
  if (s.size() % 2 == 1) digits.push_back('0');
  digits.append(s);
  Bytes out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    int hi = HexDigitValue(digits[i]);
    int lo = HexDigitValue(digits[i + 1]);
    // A pair with one bad digit is dropped whole: "123z" yields just 12.
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return Address::RightAligned(out);
}

base::Result<Address> AddressFromJson(std::string_view s) {
  return Address::FromHex(s);
}

base::Result<Address> AddressFromRpc(std::string_view s) {
  return Address::FromHex(s);
}

base::Result<Hash> HashFromRpc(std::string_view s) {
  return Hash::FromHex(s);
}

}  // namespace eth
