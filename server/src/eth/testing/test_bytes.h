#pragma once

// Byte strings written the short way in tests. Header only: included by
// test sources, which link GoogleTest.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "eth/bytes.h"
#include "eth/hex.h"

namespace eth::testing {

/// The bytes of `hex` (no "0x"); a test fails on a typing mistake.
inline Bytes H(std::string_view hex) {
  auto b = DecodeHexNoPrefix(hex);
  EXPECT_TRUE(b.ok()) << hex;
  return b.value();
}

/// `s` written `n` times over.
inline std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace eth::testing
