#pragma once

#include <string>

#include "eth/abi/type.h"

namespace abigen {

/// How the typed binding holds a value of one ABI type.
struct CppType {
  std::string name;       ///< e.g. "eth::Address", "uint8_t"
  bool by_value = false;  ///< passed by value (small scalars), else by const reference
  std::string init;       ///< default member initialiser, e.g. " = 0"; empty for classes

  /// The type as a parameter: "uint8_t" or "const eth::Address&".
  std::string Param() const { return by_value ? name : "const " + name + "&"; }
};

/// address: eth::Address; uint8, uint16, uint32, uint64: the fixed-width
/// unsigned type; other uint<N>: eth::BigInt; bool; bytes<N>:
/// std::array<uint8_t, N>; bytes: eth::Bytes; string: std::string.
CppType CppTypeOf(const eth::abi::Type& type);

/// The type of an indexed event field in its record: as CppTypeOf, except
/// that bytes and string are known only by their Keccak-256 hash (eth::Hash).
CppType IndexedFieldType(const eth::abi::Type& type);

}  // namespace abigen
