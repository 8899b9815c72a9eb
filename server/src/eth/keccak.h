#pragma once

#include "eth/address.h"
#include "eth/bytes.h"

namespace eth {

/// Keccak-256 with the original Keccak padding (not SHA3-256).
Hash Keccak256(BytesView data);
inline Hash Keccak256(std::string_view text) {
  return Keccak256(AsBytes(text));
}

}  // namespace eth
