#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "eth/abi/value.h"
#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/bytes.h"

/// The C++ types of a typed binding and their ABI values: address as
/// eth::Address, uint<N> as eth::BigInt (uint8 as uint8_t), bool, bytes<N>
/// as std::array<uint8_t, N>, bytes as eth::Bytes, string as std::string.
namespace bind {

inline eth::abi::Value ToValue(const eth::Address& a) {
  return a;
}
inline eth::abi::Value ToValue(const eth::BigInt& v) {
  return v;
}
inline eth::abi::Value ToValue(bool b) {
  return b;
}
inline eth::abi::Value ToValue(const eth::Bytes& b) {
  return b;
}
inline eth::abi::Value ToValue(const std::string& s) {
  return s;
}
template <std::unsigned_integral T>
requires(!std::is_same_v<T, bool>) eth::abi::Value ToValue(T v) {
  return eth::BigInt(v);
}
template <size_t N>
eth::abi::Value ToValue(const std::array<uint8_t, N>& a) {
  return eth::abi::BytesN{eth::Bytes(a.begin(), a.end())};
}

template <typename T>
struct IsByteArray : std::false_type {};
template <size_t N>
struct IsByteArray<std::array<uint8_t, N>> : std::true_type {};

/// Converts a decoded value into `out`; an error when it holds another
/// alternative or does not fit.
template <typename T>
base::Error FromValue(const eth::abi::Value& v, T& out) {
  if constexpr (IsByteArray<T>::value) {
    auto r = eth::abi::ValueAs<eth::abi::BytesN>(v);
    if (!r.ok()) return r.err;
    if (r.value().bytes.size() != out.size()) {
      return base::Errorf("abi: value has {} bytes, want {}", r.value().bytes.size(), out.size());
    }
    std::copy(r.value().bytes.begin(), r.value().bytes.end(), out.begin());
    return {};
  } else {
    auto r = eth::abi::ValueAs<T>(v);
    if (!r.ok()) return r.err;
    out = std::move(r.value());
    return {};
  }
}

/// The decoded value of that name converted into `out`.
template <typename T>
base::Error FromNamed(const eth::abi::NamedValues& values, std::string_view name, T& out) {
  const eth::abi::Value* v = values.Find(name);
  if (!v) return base::Errorf("abi: no value named {:?}", std::string(name));
  if (auto err = FromValue(*v, out)) {
    return base::Errorf("{} (value {:?})", err.Message(), std::string(name));
  }
  return {};
}

/// The decoded value at `index` (the parameter's position) converted into
/// `out`.
template <typename T>
base::Error FromIndex(const eth::abi::NamedValues& values, size_t index, T& out) {
  if (index >= values.size()) {
    return base::Errorf("abi: {} values decoded, want at least {}", values.size(), index + 1);
  }
  if (auto err = FromValue(values.values[index], out)) {
    return base::Errorf("{} (value {:?})", err.Message(), values.names[index]);
  }
  return {};
}

/// A list of values as ABI values (the topic list of an indexed field).
template <typename T>
std::vector<eth::abi::Value> ToValues(const std::vector<T>& list) {
  std::vector<eth::abi::Value> out;
  out.reserve(list.size());
  for (const auto& v : list) out.push_back(ToValue(v));
  return out;
}

}  // namespace bind
