#pragma once

#include <cryptopp/secblock.h>

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "eth/bytes.h"

namespace keystore {

/// Parameters of the scrypt key derivation of new key files.
struct ScryptParams {
  uint64_t n = 4096;    ///< cost: a power of two above 1
  uint64_t r = 8;       ///< block size
  uint64_t p = 6;       ///< parallelisation
  uint64_t dklen = 32;  ///< derived key length in bytes
};

/// Bounds on the work and memory a key file may ask of its reader, so that a
/// damaged or hostile file cannot exhaust the machine.
struct KdfLimits {
  /// scrypt's working memory, 128 * n * r bytes. 1 GiB admits n = 2^20 with
  /// r = 8, four times the strongest common setting (n = 2^18).
  uint64_t max_scrypt_memory = uint64_t{1} << 30;
  /// scrypt's work, n * r * p block mixes. 2^25 is 170 times the work of our
  /// own files (n = 4096, r = 8, p = 6), a few seconds here.
  uint64_t max_scrypt_work = uint64_t{1} << 25;
  /// PBKDF2 iteration count; common files use 262144.
  uint64_t max_pbkdf2_iterations = 10'000'000;
};

/// Derived key lengths accepted: the key file layout needs 32 bytes.
inline constexpr uint64_t kMinDkLen = 32;
inline constexpr uint64_t kMaxDkLen = 64;
/// Longest salt accepted, in bytes.
inline constexpr size_t kMaxSaltLen = 1024;

/// Checks scrypt parameters: n a power of two above 1, r and p at least 1,
/// dklen in [32, 64], memory and work within the limits.
base::Error CheckScryptParams(const ScryptParams& params, const KdfLimits& limits);

/// scrypt (RFC 7914) of the pass phrase; the parameters must have passed
/// CheckScryptParams. The result wipes itself when destroyed.
base::Result<CryptoPP::SecByteBlock> DeriveScrypt(std::string_view passphrase, eth::BytesView salt,
                                                  const ScryptParams& params);

/// PBKDF2 with HMAC-SHA256 of the pass phrase (iterations >= 1, within the
/// limit checked by the caller).
base::Result<CryptoPP::SecByteBlock> DerivePbkdf2Sha256(std::string_view passphrase,
                                                        eth::BytesView salt, uint64_t iterations,
                                                        uint64_t dklen);

}  // namespace keystore
