/*
 * Hashes a byte view in one pass, with a fresh hasher per call.
 */
#include "eth/keccak.h"

#include <cryptopp/keccak.h>

namespace eth {

Hash Keccak256(BytesView data) {
  CryptoPP::Keccak_256 k;
  k.Update(data.data(), data.size());
  std::array<uint8_t, 32> out{};
  k.Final(out.data());
  return Hash(out);
}

}  // namespace eth
