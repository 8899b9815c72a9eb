#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "eth/bytes.h"
#include "eth/hex.h"

namespace eth {

/// A zero-initialised fixed-size byte value (the base of Address and Hash).
template <size_t N>
class FixedBytes {
 public:
  static constexpr size_t kSize = N;

  constexpr FixedBytes() = default;
  constexpr explicit FixedBytes(const std::array<uint8_t, N>& b) : bytes_(b) {}

  /// Right-aligns the given bytes (zeros in front); of a longer input only the
  /// last N bytes count.
  static FixedBytes RightAligned(BytesView b) {
    FixedBytes out;
    if (b.size() >= N) {
      std::copy(b.end() - N, b.end(), out.bytes_.begin());
    } else {
      std::copy(b.begin(), b.end(), out.bytes_.begin() + (N - b.size()));
    }
    return out;
  }

  /// Exactly N bytes, or an error.
  static base::Result<FixedBytes> FromBytes(BytesView b) {
    if (b.size() != N) return base::Errorf("expected {} bytes, got {}", N, b.size());
    FixedBytes out;
    std::copy(b.begin(), b.end(), out.bytes_.begin());
    return out;
  }

  /// Strict hexadecimal form: "0x" and exactly 2N digits of either case.
  static base::Result<FixedBytes> FromHex(std::string_view s) {
    if (s.size() != 2 + 2 * N || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) {
      return base::Errorf("hex string has wrong length or no 0x prefix, want {} hex digits", 2 * N);
    }
    auto b = DecodeHex(s);
    if (!b.ok()) return b.err;
    return FromBytes(b.value());
  }

  constexpr const uint8_t* data() const noexcept { return bytes_.data(); }
  constexpr uint8_t* data() noexcept { return bytes_.data(); }
  static constexpr size_t size() noexcept { return N; }
  constexpr const std::array<uint8_t, N>& bytes() const noexcept { return bytes_; }
  operator BytesView() const noexcept { return {bytes_.data(), N}; }  // NOLINT
  Bytes ToBytes() const { return Bytes(bytes_.begin(), bytes_.end()); }

  constexpr bool IsZero() const noexcept {
    return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
  }
  constexpr explicit operator bool() const noexcept { return !IsZero(); }

  /// "0x" and lowercase hexadecimal.
  std::string Hex() const { return eth::Hex(BytesView(*this)); }

  friend constexpr bool operator==(const FixedBytes&, const FixedBytes&) = default;
  friend constexpr auto operator<=>(const FixedBytes&, const FixedBytes&) = default;

 protected:
  std::array<uint8_t, N> bytes_{};
};

}  // namespace eth
