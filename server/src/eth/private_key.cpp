/*
 * Generates, loads and wipes secp256k1 keys and derives their public keys and addresses. Generate
 * draws random bytes and hands them to FromBytes, so both ways of making a key share one validity
 * check. FromBytes also works out the address and stores it beside the secret.
 */
#include "eth/private_key.h"

#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>
#include <secp256k1.h>

#include "eth/keccak.h"
#include "eth/secp256k1_context.h"

namespace eth {

// A plain fill of a dying object could be optimised away, hence the wipe function. Each copy of a
// key wipes its own bytes.
PrivateKey::~PrivateKey() {
  CryptoPP::SecureWipeBuffer(secret_.data(), secret_.size());
}

base::Result<PrivateKey> PrivateKey::Generate() {
  CryptoPP::AutoSeededRandomPool rng;
  std::array<uint8_t, 32> candidate{};
  // A candidate fails only if it is zero or not below the curve order, so a second attempt is
  // extremely rare.
  for (int attempt = 0; attempt < 64; ++attempt) {
    rng.GenerateBlock(candidate.data(), candidate.size());
    auto key = FromBytes(BytesView(candidate.data(), candidate.size()));
    // The key holds its own copy by now, so the candidate is wiped whether or not it was accepted.
    CryptoPP::SecureWipeBuffer(candidate.data(), candidate.size());
    if (key.ok()) return key;
  }
  return base::Error("could not generate a valid secp256k1 key");
}

base::Result<PrivateKey> PrivateKey::FromBytes(BytesView secret) {
  if (secret.size() != 32) return base::Error("invalid length, need 256 bits");
  PrivateKey key;
  std::copy(secret.begin(), secret.end(), key.secret_.begin());
  if (!secp256k1_ec_seckey_verify(Secp256k1Context(), key.secret_.data())) {
    return base::Error("invalid private key");
  }
  // Must be set before PublicKey() is called, which returns 64 zero bytes while the key is not
  // valid.
  key.valid_ = true;
  // Worked out once: it costs a point multiplication, about as much as a
  // signature, and the relay asks for it several times a request.
  auto pub = key.PublicKey();
  key.address_ = PublicKeyToAddress(BytesView(pub.data(), pub.size()));
  return key;
}

std::array<uint8_t, 64> PrivateKey::PublicKey() const {
  secp256k1_pubkey pub;
  std::array<uint8_t, 64> out{};
  if (!valid_ || !secp256k1_ec_pubkey_create(Secp256k1Context(), &pub, secret_.data())) return out;
  std::array<uint8_t, 65> ser{};
  size_t len = ser.size();
  secp256k1_ec_pubkey_serialize(Secp256k1Context(), ser.data(), &len, &pub,
                                SECP256K1_EC_UNCOMPRESSED);
  // Skips the format byte: 65 serialised bytes leave 64.
  std::copy(ser.begin() + 1, ser.end(), out.begin());
  return out;
}

Address PrivateKey::ToAddress() const {
  if (valid_) return address_;
  auto pub = PublicKey();
  return PublicKeyToAddress(BytesView(pub.data(), pub.size()));
}

Address PublicKeyToAddress(BytesView pub64) {
  Hash h = Keccak256(pub64);
  return Address::RightAligned(BytesView(h.data() + 12, 20));
}

}  // namespace eth
