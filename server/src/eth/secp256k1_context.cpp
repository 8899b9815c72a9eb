#include "eth/secp256k1_context.h"

#include <cryptopp/osrng.h>

#include <array>

namespace eth {

const secp256k1_context* Secp256k1Context() {
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::array<unsigned char, 32> seed{};
    CryptoPP::AutoSeededRandomPool rng;
    rng.GenerateBlock(seed.data(), seed.size());
    // Randomisation protects signing against side channels.
    if (!secp256k1_context_randomize(c, seed.data())) {
      // Without randomisation signing stays correct, only less hardened.
    }
    return c;
  }();
  return ctx;
}

}  // namespace eth
