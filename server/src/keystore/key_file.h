#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "eth/address.h"
#include "eth/private_key.h"
#include "keystore/kdf.h"

// The Web3 Secret Storage key file, version 3: a secp256k1 key encrypted with
// AES-128-CTR under a key derived from a pass phrase by scrypt or PBKDF2, and a
// Keccak-256 MAC that tells a wrong pass phrase from a right one.
namespace keystore {

/// The error text of a MAC mismatch: the pass phrase is wrong (or the file
/// damaged).
inline constexpr std::string_view kWrongPassphrase = "could not decrypt key with given password";

/// The deepest nesting of arrays and objects a key file may have (its
/// "kdfparams" sit three levels down). The parser recurses once per level.
inline constexpr size_t kMaxKeyFileDepth = 16;

/// The JSON text of a new key file for the key: scrypt with the given
/// parameters, a random 32-byte salt, aes-128-ctr with a random 16-byte IV, a
/// random version 4 UUID as "id", and "address" as 40 lowercase hexadecimal
/// digits. Fails on a random source failure or parameters beyond the limits.
base::Result<std::string> EncryptKey(const eth::PrivateKey& key, std::string_view passphrase,
                                     const ScryptParams& params = ScryptParams{});

/// The key in a version 3 key file ("scrypt", or "pbkdf2" with
/// "hmac-sha256"; "aes-128-ctr"), within the default KdfLimits. A MAC mismatch
/// gives kWrongPassphrase; a file whose "address" is not its key's address is
/// an error. Error texts never contain the pass phrase.
base::Result<eth::PrivateKey> DecryptKey(std::string_view json, std::string_view passphrase);
/// The same with chosen limits on the key derivation (the fuzzer keeps each
/// run fast with tiny ones).
base::Result<eth::PrivateKey> DecryptKey(std::string_view json, std::string_view passphrase,
                                         const KdfLimits& limits);

/// The address a key file's JSON names; an error when the text is no JSON
/// object or has no well-formed "address". The address may be zero.
base::Result<eth::Address> KeyFileAddress(std::string_view json);

}  // namespace keystore
