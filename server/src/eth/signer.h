#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"
#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/private_key.h"
#include "eth/transaction.h"

namespace eth {

/// How a legacy transaction's signature covers the chain.
enum class SigningScheme {
  Homestead,  ///< no chain id; v is 27 or 28
  Eip155,     ///< chain id in the signed hash; v is 35 or 36 plus twice the chain id
};

/// Keccak-256 of rlp[nonce, gasPrice, gas, to, value, data]. The zero hash for
/// a transaction that is not encodable.
Hash HomesteadSigningHash(const Transaction& tx);
/// Keccak-256 of rlp[nonce, gasPrice, gas, to, value, data, chainId, 0, 0]
/// (EIP-155). The zero hash for a transaction that is not encodable or a chain
/// id that is not positive or wider than 256 bits.
Hash Eip155SigningHash(const Transaction& tx, const BigInt& chainId);

/// Signs without chain id: v = 27 or 28.
base::Result<Transaction> SignHomestead(Transaction tx, const PrivateKey& key);
/// Signs for the given chain id (positive): v = 35 or 36 plus twice the chain id.
base::Result<Transaction> SignEip155(Transaction tx, const PrivateKey& key, const BigInt& chainId);

/// The sender of a signed transaction. v 27/28 selects the Homestead scheme
/// and v >= 37 EIP-155 with chain id (v - 35) / 2; any other v, and r or s out
/// of range or a high s (EIP-2), is an error.
base::Result<Address> RecoverSender(const Transaction& tx);

/// A secp256k1 signature with its recovery id (0 or 1), r and s big-endian.
struct RecoverableSignature {
  std::array<uint8_t, 32> r, s;
  int recid;
};

/// Deterministic (RFC 6979) signature of a 32-byte hash; s is always in the
/// lower half of the group order.
base::Result<RecoverableSignature> SignHash(const Hash& h, const PrivateKey& key);
/// The address whose key made the signature. Refuses, as nodes do, r or s
/// outside [1, n-1], s above n/2 and a recovery id other than 0 or 1.
base::Result<Address> RecoverAddress(const Hash& h, const RecoverableSignature& sig);

}  // namespace eth
