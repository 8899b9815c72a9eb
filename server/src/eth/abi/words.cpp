/*
 * Reads and writes integers as big-endian 32-byte words and builds the parameter labels for
 * messages. The writers touch only the bytes they need, so the rest of the word must already be
 * zero.
 */
#include "eth/abi/words.h"

#include <algorithm>

namespace eth::abi::internal {

void PutUint(uint8_t* word, const BigInt& v) {
  if (v == 0) return;
  // For 256, msb is 8, so n is 2 and the export starts at byte 30.
  size_t n = boost::multiprecision::msb(v) / 8 + 1;
  boost::multiprecision::export_bits(v, word + (kWord - n), 8, true);
}

void PutUint64(uint8_t* word, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) word[kWord - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

bool AllZero(const uint8_t* p, size_t n) noexcept {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

BigInt GetUint(const uint8_t* p, size_t n) {
  BigInt v = 0;
  while (n > 0 && *p == 0) {
    ++p;
    --n;
  }
  if (n > 0) boost::multiprecision::import_bits(v, p, p + n, 8, true);
  return v;
}

bool GetUint64(const uint8_t* word, uint64_t& out) noexcept {
  // A nonzero byte among the first 24 means 2^64 or more; `out` is then left unchanged.
  if (!AllZero(word, kWord - 8)) return false;
  out = 0;
  for (size_t i = kWord - 8; i < kWord; ++i) out = (out << 8) | word[i];
  return true;
}

std::string Label(std::string_view role, size_t index, const Param& p) {
  if (p.name.empty()) return fmt::format("{} {}", role, index);
  return fmt::format("{} {} {:?}", role, index, p.name);
}

}  // namespace eth::abi::internal
