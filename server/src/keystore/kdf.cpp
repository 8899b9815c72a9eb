/*
 * Turns a pass phrase and a salt into key bytes with scrypt or PBKDF2-HMAC-SHA256.
 * CheckScryptParams has to pass before DeriveScrypt, which tests no parameter itself.
 * DerivePbkdf2Sha256 tests length and count on its own but knows nothing of KdfLimits, so that
 * bound is the caller's to apply. Crypto++ exceptions are caught in both derivations and returned
 * as errors.
 */
#include "keystore/kdf.h"

#include <cryptopp/pwdbased.h>
#include <cryptopp/scrypt.h>
#include <cryptopp/sha.h>

#include <exception>
#include <limits>

namespace keystore {
namespace {

// Crypto++ wants a non-null pointer even for an empty pass phrase.
const CryptoPP::byte* SecretPtr(std::string_view s) {
  // Static, so the pointer outlives the call; the length passed with it is 0.
  static const CryptoPP::byte kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const CryptoPP::byte*>(s.data());
}

const CryptoPP::byte* SaltPtr(eth::BytesView salt) {
  static const CryptoPP::byte kEmpty = 0;
  return salt.empty() ? &kEmpty : salt.data();
}

base::Error CheckDkLen(uint64_t dklen) {
  if (dklen < kMinDkLen || dklen > kMaxDkLen) {
    return base::Errorf("dklen {} out of range [{}, {}]", dklen, kMinDkLen, kMaxDkLen);
  }
  return {};
}

}  // namespace

base::Error CheckScryptParams(const ScryptParams& params, const KdfLimits& limits) {
  const uint64_t n = params.n, r = params.r, p = params.p;
  // Clearing the lowest set bit leaves 0 for a power of two: 4096 & 4095 is 0, 6 & 5 is 4. The bit
  // test alone would let 0 and 1 through.
  if (n < 2 || (n & (n - 1)) != 0)
    return base::Errorf("scrypt n {} is not a power of two above 1", n);
  if (r < 1) return base::Error("scrypt r must be at least 1");
  if (p < 1) return base::Error("scrypt p must be at least 1");
  if (auto err = CheckDkLen(params.dklen)) return err;
  // 128 * n * r bytes, compared without overflow.
  const uint64_t max_nr = limits.max_scrypt_memory / 128;
  // By default max_nr is 2^30 / 128 = 2^23, so r = 8 allows n up to 2^20.
  if (r > max_nr || n > max_nr / r) {
    return base::Errorf("scrypt n {} with r {} needs more than {} bytes of memory", n, r,
                        limits.max_scrypt_memory);
  }
  // Cannot wrap or be 0 after the checks above. With n = 4096 and r = 8 it is 32768, and the
  // default work limit then allows p up to 2^25 / 32768 = 1024.
  const uint64_t nr = n * r;
  if (p > limits.max_scrypt_work / nr) {
    return base::Errorf("scrypt n {}, r {}, p {} exceed the work limit {}", n, r, p,
                        limits.max_scrypt_work);
  }
  // RFC 7914: r * p < 2^30 (implied by the limits above unless they are raised).
  if (r * p >= (uint64_t{1} << 30)) return base::Errorf("scrypt r {} times p {} too large", r, p);
  return {};
}

base::Result<CryptoPP::SecByteBlock> DeriveScrypt(std::string_view passphrase, eth::BytesView salt,
                                                  const ScryptParams& params) {
  try {
    CryptoPP::SecByteBlock out(params.dklen);
    CryptoPP::Scrypt().DeriveKey(out.data(), out.size(), SecretPtr(passphrase), passphrase.size(),
                                 SaltPtr(salt), salt.size(), params.n, params.r, params.p);
    return out;
  } catch (const std::exception& e) {
    return base::Errorf("scrypt failed: {}", e.what());
  }
}

base::Result<CryptoPP::SecByteBlock> DerivePbkdf2Sha256(std::string_view passphrase,
                                                        eth::BytesView salt, uint64_t iterations,
                                                        uint64_t dklen) {
  if (auto err = CheckDkLen(dklen)) return err;
  // The count is narrowed to unsigned int below, where 2^32 would become 0.
  if (iterations < 1 || iterations > std::numeric_limits<unsigned int>::max()) {
    return base::Errorf("pbkdf2 iteration count {} out of range", iterations);
  }
  try {
    CryptoPP::SecByteBlock out(dklen);
    // The first 0 is a purpose byte that PBKDF2 ignores; the last turns off the time target, so
    // the iteration count alone decides.
    CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA256>().DeriveKey(
        out.data(), out.size(), 0, SecretPtr(passphrase), passphrase.size(), SaltPtr(salt),
        salt.size(), static_cast<unsigned int>(iterations), 0);
    return out;
  } catch (const std::exception& e) {
    return base::Errorf("pbkdf2 failed: {}", e.what());
  }
}

}  // namespace keystore
