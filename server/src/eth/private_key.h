#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"
#include "eth/address.h"
#include "eth/bytes.h"

namespace eth {

/// A secp256k1 private key. It never leaves the process: it has no text form
/// and is wiped when destroyed.
class PrivateKey {
 public:
  PrivateKey() = default;
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  /// A new random key from the system's secure random source.
  static base::Result<PrivateKey> Generate();
  /// Exactly 32 bytes that form a valid secp256k1 secret.
  static base::Result<PrivateKey> FromBytes(BytesView secret);

  /// The 32 secret bytes (for signing and key files only).
  BytesView Secret() const noexcept { return {secret_.data(), secret_.size()}; }
  bool Valid() const noexcept { return valid_; }

  /// The 64-byte uncompressed public key, X then Y, without the 0x04 prefix.
  std::array<uint8_t, 64> PublicKey() const;
  /// Keccak-256 of the public key, last 20 bytes (kept with the key).
  Address ToAddress() const;

 private:
  std::array<uint8_t, 32> secret_{};
  bool valid_ = false;
  Address address_;
};

/// The address of a 64-byte uncompressed public key (without prefix).
Address PublicKeyToAddress(BytesView pub64);

}  // namespace eth
