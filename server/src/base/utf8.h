#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

/// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
/// there are not one: a stray continuation byte, a lead byte 0xC0, 0xC1 or
/// above 0xF4, a cut sequence, an overlong form, a surrogate (U+D800 to
/// U+DFFF) or a value above U+10FFFF.
inline size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = byte(i);
  size_t n;
  uint32_t lowest;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, lowest = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, lowest = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, lowest = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace base
