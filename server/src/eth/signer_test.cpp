/*
 * Checks signing and sender recovery against the published EIP-155 example, by round trips over
 * both schemes and several chain ids, and with altered or malformed values. Signatures come from
 * one fixed key over variants of one base transaction, and since signing is deterministic a
 * failure repeats exactly. The negative tests differ in what they demand: an edit that leaves a
 * well-formed signature may still recover some address, only not the signer's, whereas a value out
 * of range has to be an error.
 */
#include "eth/signer.h"

#include <gtest/gtest.h>

#include <functional>

#include "eth/hex.h"

namespace eth {
namespace {

// The example of EIP-155: key 0x4646..46 signs nonce 9, 20 gwei, 21000 gas,
// 1 ether to 0x3535..35 on chain id 1.
constexpr const char* kSigningHash =
    "0xdaf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53";
constexpr const char* kSignedRaw =
    "0xf86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a7640000"
    "8025a028ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f76"
    "1aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83";
constexpr const char* kSender = "0x9d8A62f656a8d1615C1294fd71e9CFb3E4855A4F";

// secp256k1's group order n.
const BigInt kOrder("0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");

PrivateKey Key46() {
  return PrivateKey::FromBytes(Bytes(32, 0x46)).value();
}

Transaction Unsigned() {
  // The data stays empty and the signature values stay 0; tests that need more change their own
  // copy.
  Transaction tx;
  tx.nonce = 9;
  tx.gasPrice = BigInt("20000000000");
  tx.gas = 21000;
  tx.to = Address::FromHex("0x3535353535353535353535353535353535353535").value();
  tx.value = BigInt("1000000000000000000");
  return tx;
}

TEST(Signer, Eip155PublishedExample) {
  Transaction tx = Unsigned();
  EXPECT_EQ(Eip155SigningHash(tx, 1).Hex(), kSigningHash);
  auto signed_tx = SignEip155(tx, Key46(), 1);
  ASSERT_TRUE(signed_tx.ok()) << signed_tx.err.Message();
  // Chain id 1 gives 1 * 2 + 35 = 37 for recovery id 0, so this also pins the recovery id.
  EXPECT_EQ(signed_tx.value().v, 37);
  EXPECT_EQ(Hex(signed_tx.value().EncodeRlp()), kSignedRaw);
  auto from = RecoverSender(signed_tx.value());
  ASSERT_TRUE(from.ok()) << from.err.Message();
  EXPECT_EQ(Checksum(from.value()), kSender);
}

TEST(Signer, BothSchemesRecoverTheSignerAcrossChainIds) {
  const PrivateKey key = Key46();
  Transaction base = Unsigned();
  // 600 bytes are past the 55 that RLP's short form holds and need a two-byte length, 0x0258.
  base.data = Bytes(600, 0x5a);
  EXPECT_NE(HomesteadSigningHash(base), Eip155SigningHash(base, 1));
  EXPECT_NE(Eip155SigningHash(base, 1), Eip155SigningHash(base, 3));

  // v_low is written out instead of being computed from chain_id, so the rows check the formula:
  // 1337 * 2 + 35 = 2709. In the last row v is past 2^201, far wider than any built-in integer.
  struct Case {
    const char* name;
    std::optional<BigInt> chain_id;  // absent: Homestead
    BigInt v_low;                    // v for recovery id 0
  } cases[] = {
      {"homestead", std::nullopt, 27},
      {"chain 1", BigInt(1), 37},
      {"chain 3", BigInt(3), 41},
      {"chain 1337", BigInt(1337), 2709},
      {"chain 2^40", BigInt(1) << 40, (BigInt(1) << 41) + 35},
      {"chain 2^200", BigInt(1) << 200, (BigInt(1) << 201) + 35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint64_t nonce : {0, 1, 2, 3}) {  // a few signatures, so both recovery ids show up
      Transaction tx = base;
      tx.nonce = nonce;
      auto s = c.chain_id ? SignEip155(tx, key, *c.chain_id) : SignHomestead(tx, key);
      ASSERT_TRUE(s.ok()) << s.err.Message();
      EXPECT_TRUE(s.value().v == c.v_low || s.value().v == c.v_low + 1) << s.value().v.str();
      // The division rounds down, which gives the same bound that RecoverAddress enforces.
      EXPECT_LE(s.value().s, kOrder / 2);
      auto from = RecoverSender(s.value());
      ASSERT_TRUE(from.ok()) << from.err.Message();
      EXPECT_EQ(from.value(), key.ToAddress());
      // RFC 6979: the same transaction signs to the same bytes.
      auto again = c.chain_id ? SignEip155(tx, key, *c.chain_id) : SignHomestead(tx, key);
      EXPECT_EQ(again.value().EncodeRlp(), s.value().EncodeRlp());
    }
  }
}

TEST(Signer, AlteredTransactionsDoNotRecoverTheSigner) {
  const PrivateKey key = Key46();
  auto s = SignEip155(Unsigned(), key, 3);
  ASSERT_TRUE(s.ok());
  std::function<void(Transaction&)> edits[] = {
      [](Transaction& t) { t.nonce++; },
      [](Transaction& t) { t.value += 1; },
      [](Transaction& t) { t.data.push_back(0); },
      [](Transaction& t) { t.to.reset(); },
      [](Transaction& t) { t.v += 2; },  // the same signature claimed for chain 4
  };
  for (const auto& edit : edits) {
    // The copy still carries the encoding sealed before the edit. Recovery hashes the current
    // fields, so the edit takes effect all the same.
    Transaction tx = s.value();
    edit(tx);
    auto from = RecoverSender(tx);
    // Both outcomes are allowed: recovery usually finds a key for any hash and well-formed
    // signature, so a changed transaction mostly yields a stranger's address and not an error.
    if (from.ok()) {
      EXPECT_NE(from.value(), key.ToAddress());
    }
  }
}

TEST(Signer, RecoveryRejectsInvalidSignatureValues) {
  auto good = SignHomestead(Unsigned(), Key46());
  ASSERT_TRUE(good.ok());
  // Each edit is applied to a fresh copy of a valid Homestead signature, and the expected text
  // shows which check stopped it. The rows for r = n and for r of 257 bits share a text but fail
  // in different places: the first in RecoverAddress, the second already in the conversion to 32
  // bytes. The negative value fails earlier still, while the signing hash is formed.
  struct Case {
    const char* name;
    std::function<void(Transaction&)> edit;
    const char* error;
  } cases[] = {
      {"unsigned", [](Transaction& t) { t.v = t.r = t.s = 0; }, "invalid transaction v 0"},
      {"v 1", [](Transaction& t) { t.v = 1; }, "invalid transaction v 1"},
      {"v 26", [](Transaction& t) { t.v = 26; }, "invalid transaction v 26"},
      {"v 29", [](Transaction& t) { t.v = 29; }, "invalid transaction v 29"},
      {"v 35 (chain id 0)", [](Transaction& t) { t.v = 35; }, "invalid transaction v 35"},
      {"v 36 (chain id 0)", [](Transaction& t) { t.v = 36; }, "invalid transaction v 36"},
      {"r zero", [](Transaction& t) { t.r = 0; }, "r out of range"},
      {"s zero", [](Transaction& t) { t.s = 0; }, "s out of range"},
      {"r = n", [](Transaction& t) { t.r = kOrder; }, "r out of range"},
      {"s = n", [](Transaction& t) { t.s = kOrder; }, "s out of range"},
      {"r of 257 bits", [](Transaction& t) { t.r = BigInt(1) << 256; }, "r out of range"},
      {"negative s", [](Transaction& t) { t.s = -t.s; }, "s out of range"},
      {"high s (malleated)",
       [](Transaction& t) {
         // Mirroring s and swapping the recovery id gives a mathematically valid signature of the
         // same key, so only the check for the lower half can refuse it.
         t.s = kOrder - t.s;
         t.v = t.v == 27 ? 28 : 27;
       },
       "s above half the group order"},
      {"unencodable field", [](Transaction& t) { t.value = -1; }, "value is negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx = good.value();
    c.edit(tx);
    auto from = RecoverSender(tx);
    ASSERT_FALSE(from.ok());
    EXPECT_NE(from.err.Message().find(c.error), std::string::npos) << from.err.Message();
  }
}

TEST(Signer, SigningRefusesBadInputs) {
  Transaction tx = Unsigned();
  // The transaction itself is fine, so the hash is formed and the refusal comes from the key check
  // in SignHash.
  EXPECT_FALSE(SignHomestead(tx, PrivateKey{}).ok()) << "an unset key";
  // Three different checks are hit: 0 and -1 are not positive, 2^256 is too wide to append, and
  // 2^255 can be appended but makes v wider than 256 bits.
  for (const BigInt& chain : {BigInt(0), BigInt(-1), BigInt(1) << 256, (BigInt(1) << 255)}) {
    auto s = SignEip155(tx, Key46(), chain);
    EXPECT_FALSE(s.ok()) << chain.str();
  }
  EXPECT_TRUE(Eip155SigningHash(tx, 0).IsZero());
  tx.gasPrice = -1;
  auto s = SignHomestead(tx, Key46());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.err.Message().find("gasPrice is negative"), std::string::npos);
  EXPECT_TRUE(HomesteadSigningHash(tx).IsZero());
}

TEST(Signer, RecoverAddressChecksTheRawSignature) {
  const PrivateKey key = Key46();
  const Hash h = Hash::FromHex(kSigningHash).value();
  auto sig = SignHash(h, key);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(RecoverAddress(h, sig.value()).value(), key.ToAddress());

  // Ids 2 and 3 are legal for libsecp256k1 itself; they are refused because a legacy v has room
  // for only 0 and 1.
  for (int recid : {-1, 2, 3}) {
    auto bad = sig.value();
    bad.recid = recid;
    EXPECT_FALSE(RecoverAddress(h, bad).ok()) << recid;
  }
  auto flipped = sig.value();
  // Swaps 0 and 1, which selects the curve point with the same x and the opposite y, and so a
  // different key.
  flipped.recid ^= 1;
  auto other = RecoverAddress(h, flipped);
  if (other.ok()) {
    EXPECT_NE(other.value(), key.ToAddress());
  }

  // An r that is no point's x coordinate recovers no key: x = 5 has none on
  // secp256k1 (5^3 + 7 = 132 is not a square modulo p).
  auto off_curve = sig.value();
  // s and the recovery id stay valid and 5 is within the range for r, so the range checks pass and
  // the error has to come from the recovery step, as the expected text confirms.
  off_curve.r = {};
  off_curve.r[31] = 5;
  auto none = RecoverAddress(h, off_curve);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.err.Message().find("no public key"), std::string::npos) << none.err.Message();
}

}  // namespace
}  // namespace eth
