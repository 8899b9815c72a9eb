#pragma once

// Internal helpers of the codec: 32-byte words and parameter labels.

#include <cstdint>
#include <string>

#include "eth/abi/model.h"
#include "eth/bigint.h"

namespace eth::abi::internal {

inline constexpr size_t kWord = 32;

/// Writes a non-negative value below 2^256 big-endian into the 32 bytes at
/// `word`, which must be zero.
void PutUint(uint8_t* word, const BigInt& v);
void PutUint64(uint8_t* word, uint64_t v);

/// True when the first `n` bytes at `p` are zero.
bool AllZero(const uint8_t* p, size_t n) noexcept;

/// The big-endian value of `n` bytes at `p`.
BigInt GetUint(const uint8_t* p, size_t n);

/// The 32-byte word at `word` as uint64_t, or false when it is 2^64 or more.
bool GetUint64(const uint8_t* word, uint64_t& out) noexcept;

/// `argument 3 "nonce"` or, when unnamed, `output 0`.
std::string Label(std::string_view role, size_t index, const Param& p);

}  // namespace eth::abi::internal
