/*
 * Matches runtime values to ABI types: CheckValue tells whether a value fits, ZeroValue makes one
 * that does for a well-formed type, and NamedValues::Find looks one up by name. CheckValue first
 * demands the exact variant alternative and converts nothing, then tests the range or length where
 * the type has one. A default-constructed Error means success.
 */
#include "eth/abi/value.h"

namespace eth::abi {

std::string_view AlternativeName(const Value& v) noexcept {
  // The case numbers follow the order of alternatives in Value, so reordering the variant means
  // changing them too.
  switch (v.index()) {
    case 0:
      return "address";
    case 1:
      return "integer";
    case 2:
      return "bool";
    case 3:
      return "fixed bytes";
    case 4:
      return "bytes";
    case 5:
      return "string";
  }
  return "valueless";
}

base::Error CheckValue(const Type& type, const Value& v) {
  auto want = [&](std::string_view alternative) {
    return base::Errorf("want {} for {}, got {}", alternative, type.Canonical(),
                        AlternativeName(v));
  };
  switch (type.kind) {
    case Kind::kAddress:
      if (!std::holds_alternative<Address>(v)) return want("an address");
      return {};
    case Kind::kUint: {
      const auto* n = std::get_if<BigInt>(&v);
      if (!n) return want("an integer");
      // The sign is tested first because msb throws for negative numbers, and for zero as well,
      // hence the test after it. For uint8, 255 has msb 7 and fits, while 256 has msb 8 and does
      // not.
      if (*n < 0) return base::Errorf("negative value {} for {}", ToDecimal(*n), type.Canonical());
      // msb is the index of the highest set bit: N bits hold it when msb < N.
      if (*n != 0 && boost::multiprecision::msb(*n) >= type.size) {
        return base::Errorf("value {} does not fit in {}", ToDecimal(*n), type.Canonical());
      }
      return {};
    }
    case Kind::kBool:
      if (!std::holds_alternative<bool>(v)) return want("a bool");
      return {};
    case Kind::kFixedBytes: {
      const auto* f = std::get_if<BytesN>(&v);
      if (!f) return want("fixed bytes");
      if (f->bytes.size() != type.size) {
        return base::Errorf("{} bytes for {}", f->bytes.size(), type.Canonical());
      }
      return {};
    }
    case Kind::kBytes:
      if (!std::holds_alternative<Bytes>(v)) return want("bytes");
      return {};
    case Kind::kString:
      if (!std::holds_alternative<std::string>(v)) return want("a string");
      return {};
  }
  return base::Error("unknown ABI type");
}

Value ZeroValue(const Type& type) {
  switch (type.kind) {
    case Kind::kAddress:
      return Address{};
    case Kind::kUint:
      return BigInt(0);
    case Kind::kBool:
      return false;
    case Kind::kFixedBytes:
      return BytesN{Bytes(type.size, 0)};
    case Kind::kBytes:
      return Bytes{};
    case Kind::kString:
      return std::string{};
  }
  return BigInt(0);
}

const Value* NamedValues::Find(std::string_view name) const noexcept {
  // Bounded by both lists, so a name without a value is never matched.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (names[i] == name) return &values[i];
  }
  return nullptr;
}

}  // namespace eth::abi
