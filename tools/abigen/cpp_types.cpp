/*
 * Maps each ABI type to the C++ name, passing mode and initialiser used for it in generated
 * bindings.
 */
#include "cpp_types.h"

namespace abigen {

CppType CppTypeOf(const eth::abi::Type& type) {
  using eth::abi::Kind;
  switch (type.kind) {
    case Kind::kAddress:
      return {"eth::Address", false, ""};
    case Kind::kUint:
      // Only widths with a standard integer type qualify; uint24, for example, becomes
      // eth::BigInt.
      if (type.size == 8 || type.size == 16 || type.size == 32 || type.size == 64) {
        return {"uint" + std::to_string(type.size) + "_t", true, " = 0"};
      }
      return {"eth::BigInt", false, ""};
    case Kind::kBool:
      return {"bool", true, " = false"};
    case Kind::kFixedBytes:
      // The braces zero the bytes, which a default-initialised std::array would leave
      // indeterminate.
      return {"std::array<uint8_t, " + std::to_string(type.size) + ">", false, "{}"};
    case Kind::kBytes:
      return {"eth::Bytes", false, ""};
    case Kind::kString:
      return {"std::string", false, ""};
  }
  return {"eth::BigInt", false, ""};
}

CppType IndexedFieldType(const eth::abi::Type& type) {
  if (type.IsDynamic()) return {"eth::Hash", false, ""};
  return CppTypeOf(type);
}

}  // namespace abigen
