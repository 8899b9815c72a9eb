/*
 * Converts between ABI type names and the kind-and-size form of Type. ParseType accepts only the
 * supported names and stores a normalised size; Canonical turns that back into the spelling that
 * signatures hash. The order of the tests in ParseType matters, because exact names such as
 * "bytes" are also prefixes of the sized ones.
 */
#include "eth/abi/type.h"

#include <fmt/format.h>

#include <array>

namespace eth::abi {
namespace {

// Decimal digits without sign or leading zero; 0 when not such a number or
// above 999.
size_t SmallDecimal(std::string_view s) {
  // Three digits are enough for the largest width, 256. 0 can stand for failure because neither a
  // width nor a length may be 0.
  if (s.empty() || s.size() > 3 || s[0] == '0') return 0;
  size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

base::Error Unsupported(std::string_view name, std::string_view why) {
  return base::Errorf("abi: unsupported type {:?}: {}", std::string(name), why);
}

// "<prefix>1" ... "<prefix>32" at indexes 1 to 32 (index 0 unused).
std::array<std::string, 33> NumberedNames(std::string_view prefix, size_t step) {
  std::array<std::string, 33> names;
  for (size_t i = 1; i < names.size(); ++i) names[i] = fmt::format("{}{}", prefix, i * step);
  return names;
}

}  // namespace

std::string_view Type::Canonical() const noexcept {
  // Built once, on the first call, and kept for the life of the program, so the returned views
  // stay valid. The index is the byte count: uint256 is kUints[32].
  static const std::array<std::string, 33> kUints = NumberedNames("uint", 8);
  static const std::array<std::string, 33> kFixed = NumberedNames("bytes", 1);
  switch (kind) {
    case Kind::kAddress:
      return "address";
    case Kind::kUint:
      if (size % 8 == 0 && size / 8 >= 1 && size / 8 <= 32) return kUints[size / 8];
      return "uint?";
    case Kind::kBool:
      return "bool";
    case Kind::kFixedBytes:
      if (size >= 1 && size <= 32) return kFixed[size];
      return "bytes?";
    case Kind::kBytes:
      return "bytes";
    case Kind::kString:
      return "string";
  }
  return "?";
}

base::Result<Type> ParseType(std::string_view name) {
  // Tested first so that "uint256[]" is reported as an array and not as a bad width.
  if (name.find('[') != std::string_view::npos)
    return Unsupported(name, "arrays are not supported");
  if (name.starts_with("tuple") || name.starts_with("(")) {
    return Unsupported(name, "tuples are not supported");
  }
  if (name == "address") return Type::Address();
  if (name == "bool") return Type::Bool();
  if (name == "bytes") return Type::Bytes();
  if (name == "string") return Type::String();
  // Must come before the prefix test, where the empty digit text would read as 0 and be refused.
  if (name == "uint") return Type::Uint(256);
  if (name.starts_with("uint")) {
    size_t bits = SmallDecimal(name.substr(4));
    if (bits == 0 || bits > 256 || bits % 8 != 0) {
      return Unsupported(name, "the width must be a multiple of 8 from 8 to 256");
    }
    return Type::Uint(bits);
  }
  if (name.starts_with("bytes")) {
    size_t n = SmallDecimal(name.substr(5));
    if (n == 0 || n > 32) return Unsupported(name, "the length must be from 1 to 32");
    return Type::FixedBytes(n);
  }
  return Unsupported(name, "only address, uint<N>, bool, bytes<N>, bytes and string are supported");
}

}  // namespace eth::abi
