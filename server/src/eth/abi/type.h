#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace eth::abi {

/// The elementary ABI types the codec handles. Arrays, tuples, signed
/// integers and fixed-point numbers are not supported.
enum class Kind {
  kAddress,     ///< address: 20 bytes, right-aligned in its word
  kUint,        ///< uint<N>, N a multiple of 8 from 8 to 256: big-endian, right-aligned
  kBool,        ///< bool: the word 0 or 1
  kFixedBytes,  ///< bytes<N>, N from 1 to 32: left-aligned, zero-filled
  kBytes,       ///< bytes: dynamic, a length word and the content zero-filled to 32
  kString,      ///< string: encoded like bytes (the text's bytes, unchecked)
};

/// One ABI type. `size` is the bit width of a uint<N> and the byte count of a
/// bytes<N>; it is 0 for the other kinds.
struct Type {
  Kind kind = Kind::kUint;
  size_t size = 256;

  static constexpr Type Address() { return {Kind::kAddress, 0}; }
  static constexpr Type Uint(size_t bits) { return {Kind::kUint, bits}; }
  static constexpr Type Bool() { return {Kind::kBool, 0}; }
  static constexpr Type FixedBytes(size_t n) { return {Kind::kFixedBytes, n}; }
  static constexpr Type Bytes() { return {Kind::kBytes, 0}; }
  static constexpr Type String() { return {Kind::kString, 0}; }

  /// bytes and string: the head holds an offset to a tail part.
  constexpr bool IsDynamic() const noexcept {
    return kind == Kind::kBytes || kind == Kind::kString;
  }

  /// The canonical name used in signatures ("uint256", "bytes4", ...), in
  /// static storage.
  std::string_view Canonical() const noexcept;

  friend constexpr bool operator==(const Type&, const Type&) = default;
};

/// Reads an ABI type name. "uint" is read as "uint256"; anything outside the
/// supported kinds (arrays, tuples, int<N>, odd widths, leading zeros) is an
/// error naming the type.
base::Result<Type> ParseType(std::string_view name);

}  // namespace eth::abi
