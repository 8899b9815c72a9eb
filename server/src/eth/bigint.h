#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "eth/bytes.h"

namespace eth {

/// Arbitrary-precision signed integer for wei amounts, gas, nonces, fees and
/// block numbers.
using BigInt = boost::multiprecision::cpp_int;

/// Decimal text, with a leading "-" when negative.
std::string ToDecimal(const BigInt& v);
/// Optional "-", then one to 78 decimal digits (any 256-bit magnitude);
/// nothing else.
base::Result<BigInt> FromDecimal(std::string_view s);

/// JSON-RPC quantity: "0x" and lowercase hexadecimal without leading zeros
/// ("0x0" for zero); a negative value is written "-0x..".
std::string ToQuantity(const BigInt& v);
std::string ToQuantity(uint64_t v);
/// Strict quantity reading: "0x", at least one digit, no leading zero digits
/// (except "0x0"), at most 64 digits (16 for the 64-bit form). A longer text
/// is refused before it is parsed.
base::Result<BigInt> FromQuantity(std::string_view s);
base::Result<uint64_t> Uint64FromQuantity(std::string_view s);

/// Minimal big-endian bytes of a non-negative value (empty for zero). The
/// value must not be negative.
Bytes ToBigEndian(const BigInt& v);
/// Big-endian bytes into a non-negative value.
BigInt FromBigEndian(BytesView b);

/// The value as uint64_t, or an error when negative or wider than 64 bits.
base::Result<uint64_t> ToUint64(const BigInt& v);
/// The low 64 bits of a non-negative value.
uint64_t LowUint64(const BigInt& v);

}  // namespace eth
