/*
 * Draws random bytes through Crypto++ and shapes 16 of them into UUID text, returning failures as
 * errors instead of exceptions.
 */
#include "keystore/random.h"

#include <cryptopp/osrng.h>

#include <exception>

#include "eth/hex.h"

namespace keystore {

base::Result<eth::Bytes> RandomBytes(size_t n) {
  try {
    CryptoPP::AutoSeededRandomPool rng;
    eth::Bytes out(n);
    rng.GenerateBlock(out.data(), out.size());
    return out;
  } catch (const std::exception& e) {
    return base::Errorf("secure random source failed: {}", e.what());
  }
}

base::Result<std::string> NewUuid() {
  auto random = RandomBytes(16);
  if (!random.ok()) return random.err;
  eth::Bytes& b = random.value();
  // Only the top bits are fixed, leaving 122 random ones: 0xab here becomes 0x4b, and 0xff in byte
  // 8 becomes 0xbf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = eth::HexNoPrefix(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace keystore
