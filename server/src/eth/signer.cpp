/*
 * Signs legacy Ethereum transactions and recovers their senders. Both directions rebuild the same
 * signing hash: the six unsigned fields, plus the chain id and two zeros under EIP-155, as an RLP
 * list through Keccak-256. Signing turns that hash into r, s and a recovery id, folds the id into
 * v and seals the result. Recovery reads v first, because v decides which of the two hashes to
 * rebuild, and then passes r, s and the id to the raw recovery, which works on byte arrays and
 * knows nothing of transactions.
 */
#include "eth/signer.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>

#include "eth/keccak.h"
#include "eth/rlp.h"
#include "eth/secp256k1_context.h"
#include "eth/tx_fields.h"

namespace eth {
namespace {

// The order n of the secp256k1 group and n / 2, big-endian.
constexpr std::array<uint8_t, 32> kOrder = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
// Rounded down, as n is odd: an s equal to this value is still accepted, while its mirror n - s is
// one larger and is not.
constexpr std::array<uint8_t, 32> kHalfOrder = {
    0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4, 0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

bool IsZero(const std::array<uint8_t, 32>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

/// The signing hash of either scheme (EIP-155 when a chain id is given), or
/// why it cannot be formed.
base::Result<Hash> SigningHash(const Transaction& tx, const BigInt* chain_id) {
  Bytes payload;
  // Besides the data this needs at most 149 bytes: 9 + 33 + 9 + 21 + 33 for the other fields, 9
  // for the data's header, 33 for the chain id and 2 for the zeros.
  payload.reserve(tx.data.size() + 160);
  if (auto err = tx_fields::AppendUnsigned(payload, tx)) return err;
  if (chain_id) {
    // Chain id 0 would lead to v = 35 or 36, which RecoverSender does not accept.
    if (*chain_id <= 0) return base::Errorf("invalid chain id {}", chain_id->str());
    if (auto err = tx_fields::AppendUint256(payload, *chain_id, "chainId")) return err;
    // EIP-155 puts the chain id and two zeros where the signed encoding has v, r and s.
    rlp::AppendUint(payload, uint64_t{0});
    rlp::AppendUint(payload, uint64_t{0});
  }
  return Keccak256(rlp::EncodeList(payload));
}

/// Signs the hash `h` of `tx` and sets v = v_base + recid, r and s.
base::Result<Transaction> SignWith(Transaction tx, const PrivateKey& key, const Hash& h,
                                   const BigInt& v_base) {
  auto sig = SignHash(h, key);
  if (!sig.ok()) return sig.err;
  tx.v = v_base + sig.value().recid;
  tx.r = FromBigEndian(sig.value().r);
  tx.s = FromBigEndian(sig.value().s);
  // A chain id of 2^255 fits the signed payload, yet its v is 2^256 + 35 or 36. Without this check
  // the caller would get a signed transaction that cannot be encoded. v is at least 27 here, so
  // msb has a bit to find.
  if (msb(tx.v) >= 256) return base::Error("chain id too large: v would be wider than 256 bits");
  // A signed transaction is encoded and hashed for its record, the node and
  // the reply: once, here.
  tx.Seal();
  return tx;
}

/// A signature value of a transaction as 32 big-endian bytes.
base::Result<std::array<uint8_t, 32>> Word(const BigInt& x, const char* name) {
  // Zero is tested before msb, which needs a set bit. Zero itself passes and is refused later by
  // RecoverAddress, as are values from n upwards.
  if (x < 0 || (x != 0 && msb(x) >= 256)) {
    return base::Errorf("invalid transaction signature: {} out of range", name);
  }
  Bytes be = ToBigEndian(x);
  std::array<uint8_t, 32> out{};
  // Aligned to the right, so that 5 becomes 31 zero bytes followed by 0x05.
  std::copy(be.begin(), be.end(), out.end() - static_cast<std::ptrdiff_t>(be.size()));
  return out;
}

}  // namespace

Hash HomesteadSigningHash(const Transaction& tx) {
  // The reason of a failure is dropped here; signing and recovery call SigningHash themselves and
  // pass it on.
  auto h = SigningHash(tx, nullptr);
  return h.ok() ? h.value() : Hash();
}

Hash Eip155SigningHash(const Transaction& tx, const BigInt& chainId) {
  auto h = SigningHash(tx, &chainId);
  return h.ok() ? h.value() : Hash();
}

base::Result<Transaction> SignHomestead(Transaction tx, const PrivateKey& key) {
  auto h = SigningHash(tx, nullptr);
  if (!h.ok()) return h.err;
  return SignWith(std::move(tx), key, h.value(), BigInt(27));
}

base::Result<Transaction> SignEip155(Transaction tx, const PrivateKey& key, const BigInt& chainId) {
  auto h = SigningHash(tx, &chainId);
  if (!h.ok()) return base::Errorf("EIP-155 signing: {}", h.err.Message());
  // For chain id 3 the base is 41, so the finished v is 41 or 42.
  return SignWith(std::move(tx), key, h.value(), chainId * 2 + 35);
}

base::Result<Address> RecoverSender(const Transaction& tx) {
  base::Result<Hash> h;
  int recid = 0;
  if (tx.v == 27 || tx.v == 28) {
    h = SigningHash(tx, nullptr);
    recid = static_cast<int>(tx.v - 27);
  } else if (tx.v >= 37) {
    // The inverse of SignEip155's formula: v = 42 gives (42 - 35) / 2 = 3 as chain id and 7 % 2 =
    // 1 as recovery id.
    BigInt chain_id = (tx.v - 35) / 2;
    recid = static_cast<int>((tx.v - 35) % 2);
    h = SigningHash(tx, &chain_id);
  } else {
    return base::Errorf("invalid transaction v {}: want 27, 28 or at least 37", tx.v.str());
  }
  if (!h.ok()) return h.err;
  auto r = Word(tx.r, "r");
  if (!r.ok()) return r.err;
  auto s = Word(tx.s, "s");
  if (!s.ok()) return s.err;
  return RecoverAddress(h.value(), RecoverableSignature{r.value(), s.value(), recid});
}

base::Result<RecoverableSignature> SignHash(const Hash& h, const PrivateKey& key) {
  if (!key.Valid()) return base::Error("invalid private key");
  secp256k1_ecdsa_recoverable_signature sig;
  // A null nonce function selects RFC 6979.
  if (!secp256k1_ecdsa_sign_recoverable(Secp256k1Context(), &sig, h.data(), key.Secret().data(),
                                        nullptr, nullptr)) {
    return base::Error("secp256k1 signing failed");
  }
  std::array<uint8_t, 64> compact{};
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(Secp256k1Context(), compact.data(),
                                                          &recid, &sig);
  // Ids 2 and 3 (R.x above the group order) cannot be written as a legacy v;
  // they occur with probability about 2^-127.
  if (recid != 0 && recid != 1) return base::Errorf("unusable signature recovery id {}", recid);
  RecoverableSignature out{};
  std::copy(compact.begin(), compact.begin() + 32, out.r.begin());
  std::copy(compact.begin() + 32, compact.end(), out.s.begin());
  out.recid = recid;
  return out;
}

base::Result<Address> RecoverAddress(const Hash& h, const RecoverableSignature& sig) {
  if (sig.recid != 0 && sig.recid != 1) {
    return base::Errorf("invalid signature recovery id {}", sig.recid);
  }
  // Arrays compare byte by byte from the front, which is numeric order for big-endian values of
  // equal length.
  if (IsZero(sig.r) || sig.r >= kOrder) return base::Error("invalid signature: r out of range");
  if (IsZero(sig.s) || sig.s >= kOrder) return base::Error("invalid signature: s out of range");
  // For each signature (r, s), the pair (r, n - s) with the other recovery id recovers the same
  // address. Taking only the lower half leaves one accepted form.
  if (sig.s > kHalfOrder) return base::Error("invalid signature: s above half the group order");
  std::array<uint8_t, 64> compact{};
  std::copy(sig.r.begin(), sig.r.end(), compact.begin());
  std::copy(sig.s.begin(), sig.s.end(), compact.begin() + 32);
  secp256k1_ecdsa_recoverable_signature rsig;
  // The id must be checked before this call: libsecp256k1 treats one outside 0 to 3 as an illegal
  // argument, which by default aborts the process.
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(Secp256k1Context(), &rsig,
                                                           compact.data(), sig.recid)) {
    return base::Error("invalid signature");
  }
  secp256k1_pubkey pub;
  // This can fail even with r and s in range, since not every r is the x coordinate of a curve
  // point.
  if (!secp256k1_ecdsa_recover(Secp256k1Context(), &pub, &rsig, h.data())) {
    return base::Error("invalid signature: no public key recovers from it");
  }
  std::array<uint8_t, 65> ser{};
  size_t len = ser.size();
  secp256k1_ec_pubkey_serialize(Secp256k1Context(), ser.data(), &len, &pub,
                                SECP256K1_EC_UNCOMPRESSED);
  // The uncompressed form is a one-byte tag followed by X and Y; the address is made from those 64
  // bytes without the tag.
  return PublicKeyToAddress(BytesView(ser.data() + 1, 64));
}

}  // namespace eth
