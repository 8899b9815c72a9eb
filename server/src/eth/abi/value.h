#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "eth/abi/type.h"
#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/bytes.h"
#include "eth/fixed_bytes.h"

namespace eth::abi {

/// The value of a bytes<N> parameter: exactly N bytes when it fits its type.
/// Kept apart from `Bytes` so that the variant tells a fixed byte string from
/// a dynamic one.
struct BytesN {
  Bytes bytes;

  template <size_t N>
  static BytesN From(const FixedBytes<N>& b) {
    return {b.ToBytes()};
  }
  friend bool operator==(const BytesN&, const BytesN&) = default;
};

/// One argument or result. The alternative per ABI type:
///
/// | ABI type  | alternative   | fits when                      |
/// |-----------|---------------|--------------------------------|
/// | address   | `Address`     | always                         |
/// | uint<N>   | `BigInt`      | 0 <= value < 2^N               |
/// | bool      | `bool`        | always                         |
/// | bytes<N>  | `BytesN`      | exactly N bytes                |
/// | bytes     | `Bytes`       | always                         |
/// | string    | `std::string` | always (its bytes, unchecked)  |
///
/// No other alternative is accepted for a type: a `Bytes` is not a bytes4 and
/// a `bool` is not a uint8.
using Value = std::variant<Address, BigInt, bool, BytesN, Bytes, std::string>;

/// The name of the alternative a value holds ("address", "integer", "bool",
/// "fixed bytes", "bytes", "string").
std::string_view AlternativeName(const Value& v) noexcept;

/// Absent when the value fits the type by the table above; otherwise the
/// reason (without the parameter's name, which the caller adds).
base::Error CheckValue(const Type& type, const Value& v);

/// The value a field has when it is not encoded anywhere: the zero address,
/// 0, false, N zero bytes, empty bytes or the empty text.
Value ZeroValue(const Type& type);

template <typename T>
struct IsFixedBytes : std::false_type {};
template <size_t N>
struct IsFixedBytes<FixedBytes<N>> : std::true_type {};

/// The value as a C++ type, or an error when it holds another alternative or
/// does not fit:
/// - `Address`: an address (or a bytes20 value);
/// - `BigInt`, `bool`, `Bytes`, `std::string`, `BytesN`: that alternative;
/// - `FixedBytes<N>` (e.g. a 4-byte selector or a `Hash`): a `BytesN` of exactly
///   N bytes;
/// - an unsigned integral type (`uint8_t`, `uint64_t`, ...): an integer in its range.
template <typename T>
base::Result<T> ValueAs(const Value& v) {
  auto mismatch = [&](std::string_view want) {
    return base::Errorf("abi: value is {}, want {}", AlternativeName(v), want);
  };
  if constexpr (std::is_same_v<T, Address>) {
    if (const auto* a = std::get_if<Address>(&v)) return *a;
    if (const auto* f = std::get_if<BytesN>(&v); f && f->bytes.size() == 20) {
      return Address::RightAligned(f->bytes);
    }
    return mismatch("address");
  } else if constexpr (IsFixedBytes<T>::value) {
    const auto* f = std::get_if<BytesN>(&v);
    if (!f) return mismatch("fixed bytes");
    if (f->bytes.size() != T::kSize) {
      return base::Errorf("abi: value has {} bytes, want {}", f->bytes.size(), T::kSize);
    }
    return T::RightAligned(f->bytes);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (const auto* b = std::get_if<bool>(&v)) return *b;
    return mismatch("bool");
  } else if constexpr (std::unsigned_integral<T>) {
    const auto* n = std::get_if<BigInt>(&v);
    if (!n) return mismatch("integer");
    if (*n < 0 || *n > std::numeric_limits<T>::max()) {
      return base::Errorf("abi: value {} does not fit in {} bits", ToDecimal(*n),
                          std::numeric_limits<T>::digits);
    }
    return static_cast<T>(*n);
  } else {
    static_assert(std::is_same_v<T, BigInt> || std::is_same_v<T, Bytes> ||
                      std::is_same_v<T, std::string> || std::is_same_v<T, BytesN>,
                  "ValueAs: unsupported target type");
    if (const auto* x = std::get_if<T>(&v)) return *x;
    if constexpr (std::is_same_v<T, BigInt>) return mismatch("integer");
    if constexpr (std::is_same_v<T, Bytes>) return mismatch("bytes");
    if constexpr (std::is_same_v<T, std::string>) return mismatch("string");
    if constexpr (std::is_same_v<T, BytesN>) return mismatch("fixed bytes");
  }
}

/// Decoded values in the order of their parameters, beside the parameters'
/// names (an unnamed parameter has the name "").
struct NamedValues {
  std::vector<std::string> names;
  std::vector<Value> values;

  size_t size() const noexcept { return values.size(); }

  /// The first value of that name, or nullptr.
  const Value* Find(std::string_view name) const noexcept;

  /// The value of that name as `T` (see `ValueAs`), or an error when there
  /// is none or it does not convert.
  template <typename T>
  base::Result<T> Get(std::string_view name) const {
    const Value* v = Find(name);
    if (!v) return base::Errorf("abi: no value named {:?}", std::string(name));
    auto r = ValueAs<T>(*v);
    if (!r.ok()) return base::Errorf("{} (value {:?})", r.err.Message(), std::string(name));
    return r;
  }
};

}  // namespace eth::abi
