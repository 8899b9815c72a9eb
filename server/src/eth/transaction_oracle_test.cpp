// Transactions and signatures checked against an independent implementation
// (ethers 6): it parses what we sign, and we parse and recover what it signs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "base/testing/node_oracle.h"
#include "eth/hex.h"
#include "eth/signer.h"
#include "eth/transaction.h"

namespace eth {
namespace {

namespace json = boost::json;

constexpr const char* kOracle = "server/src/base/testing/oracle/eth_tx.js";

// The fixed default makes ordinary runs repeat, and the variable replays or varies them. Text that
// does not start with a number reads as seed 0.
uint64_t Seed() {
  const char* s = std::getenv("QUENVAR_TEST_SEED");
  return s ? std::strtoull(s, nullptr, 10) : 20250117;
}

// All random input comes from one generator, so the seed and the order of the draws together fix a
// run: a draw added in the middle changes everything after it. The same seed can give other values
// under another standard library, since the distribution's algorithm is not standardised.
class Random {
 public:
  explicit Random(uint64_t seed) : gen_(seed) {}

  // The distribution includes both ends, hence n - 1. n must be at least 1, as 0 would wrap round
  // to the full 64-bit range.
  uint64_t Below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen_); }
  Bytes Take(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(Below(256));
    return b;
  }
  /// An integer of 0 to `max_bytes` random bytes, so that widths near the
  /// encoding boundaries (0, 1 byte below 0x80, 32 bytes) all appear.
  BigInt Int(size_t max_bytes) { return FromBigEndian(Take(Below(max_bytes + 1))); }

  Transaction Tx() {
    Transaction tx;
    // One nonce in four is 0 or 1, values that the wide range would practically never produce.
    tx.nonce =
        Below(4) == 0 ? Below(2) : Below(uint64_t{1} << 53);  // ethers keeps nonces as JS numbers
    tx.gasPrice = Int(32);
    // At most 8 bytes are drawn, so taking the low 64 bits loses nothing.
    tx.gas = LowUint64(Int(8));
    // About one transaction in five has no recipient and is a contract creation.
    if (Below(5) != 0) tx.to = Address::RightAligned(Take(20));
    tx.value = Int(32);
    // Lengths where the RLP form changes: 55 is the longest string with a one-byte header, 56 the
    // first with a separate length byte, and 600 needs two length bytes. A third of the draws pick
    // from these.
    const size_t lengths[] = {0, 1, 55, 56, 600};
    tx.data = Take(Below(3) == 0 ? lengths[Below(5)] : Below(1200));
    return tx;
  }

  PrivateKey Key() {
    // Not every 32-byte string is a secp256k1 key: zero and values from the group order upwards
    // are not. Such a draw is simply repeated.
    for (;;) {
      auto k = PrivateKey::FromBytes(Take(32));
      if (k.ok()) return k.value();
    }
  }

 private:
  std::mt19937_64 gen_;
};

// Integers travel as decimal strings, because a JavaScript number is exact only up to 2^53. The
// recipient is null for a contract creation.
json::value ToJson(const Transaction& tx) {
  return {{"nonce", std::to_string(tx.nonce)},
          {"gasPrice", tx.gasPrice.str()},
          {"gasLimit", std::to_string(tx.gas)},
          {"to", tx.to ? json::value(Checksum(*tx.to)) : json::value(nullptr)},
          {"value", tx.value.str()},
          {"data", Hex(tx.data)}};
}

std::string Str(const json::value& v) {
  return std::string(v.as_string());
}

/// The chain ids in turn: absent (pre-EIP-155) and several EIP-155 ones.
std::optional<BigInt> ChainFor(size_t i, Random& rnd) {
  // With 60 transactions each of the six cases comes up ten times.
  switch (i % 6) {
    case 0:
      return std::nullopt;
    case 1:
      return BigInt(1);
    case 2:
      return BigInt(3);
    case 3:
      return BigInt(1337);
    case 4:
      return BigInt(31337);
    default:
      // Adding 1 keeps the id positive, which SignEip155 requires; the range is 1 to 2^62.
      return BigInt(rnd.Below(uint64_t{1} << 62)) + 1;
  }
}

TEST(TransactionOracle, EthersAgreesWithWhatWeSignAndWeAgreeWithWhatEthersSigns) {
  Random rnd(Seed());
  SCOPED_TRACE("QUENVAR_TEST_SEED=" + std::to_string(Seed()));
  constexpr size_t kCount = 60;

  // (a) our signatures, for ethers to parse.
  std::vector<Transaction> ours;
  std::vector<std::optional<BigInt>> our_chains;
  std::vector<Address> our_senders;
  json::array parse;
  // (b) transactions for ethers to sign.
  std::vector<Transaction> theirs;
  std::vector<std::optional<BigInt>> their_chains;
  std::vector<Address> their_senders;
  json::array sign;

  for (size_t i = 0; i < kCount; ++i) {
    PrivateKey key = rnd.Key();
    auto chain = ChainFor(i, rnd);
    auto s = chain ? SignEip155(rnd.Tx(), key, *chain) : SignHomestead(rnd.Tx(), key);
    ASSERT_TRUE(s.ok()) << s.err.Message();
    ours.push_back(s.value());
    our_chains.push_back(chain);
    our_senders.push_back(key.ToAddress());
    parse.push_back(json::string(Hex(s.value().EncodeRlp())));

    PrivateKey their_key = rnd.Key();
    // The shift by 3 pairs different chain cases in one round: at i = 0 ours is Homestead and
    // theirs is on chain 1337.
    auto their_chain = ChainFor(i + 3, rnd);
    theirs.push_back(rnd.Tx());
    their_chains.push_back(their_chain);
    their_senders.push_back(their_key.ToAddress());
    json::object t = ToJson(theirs.back()).as_object();
    // A null chain id stands for the pre-EIP-155 scheme, which has to end in v = 27 or 28 below.
    t["chainId"] = their_chain ? json::value(their_chain->str()) : json::value(nullptr);
    t["key"] = Hex(their_key.Secret());
    sign.push_back(std::move(t));
  }

  // Both batches go over in a single call, and the answers are matched to the requests by
  // position.
  auto r = testutil::RunNodeOracle(kOracle, {{"parse", parse}, {"sign", sign}});
  ASSERT_TRUE(r.ok()) << r.err.Message();
  const auto& parsed = r.value().at("parsed").as_array();
  const auto& signed_ = r.value().at("signed").as_array();
  // These must hold before the loops below index the answers.
  ASSERT_EQ(parsed.size(), kCount);
  ASSERT_EQ(signed_.size(), kCount);

  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE("transaction " + std::to_string(i));
    const Transaction& tx = ours[i];
    const auto& p = parsed[i].as_object();
    // The streamed message is evaluated only on failure, so at("error") is not reached when the
    // key is absent.
    ASSERT_FALSE(p.contains("error")) << p.at("error") << " for " << parse[i];
    EXPECT_EQ(Str(p.at("serialized")), Hex(tx.EncodeRlp()));
    EXPECT_EQ(Str(p.at("hash")), tx.Hash().Hex());
    EXPECT_EQ(Str(p.at("from")), Checksum(our_senders[i]));
    // The signing hash leaves out v, r and s, so the signed transaction gives the same hash as the
    // unsigned one did.
    EXPECT_EQ(
        Str(p.at("unsignedHash")),
        (our_chains[i] ? Eip155SigningHash(tx, *our_chains[i]) : HomesteadSigningHash(tx)).Hex());
    // Without a chain id the answer is expected to carry "0".
    EXPECT_EQ(Str(p.at("chainId")), our_chains[i] ? our_chains[i]->str() : "0");
    json::object want = ToJson(tx).as_object();
    for (const char* field : {"nonce", "gasPrice", "gasLimit", "value", "data"}) {
      EXPECT_EQ(p.at(field), want.at(field)) << field;
    }
    EXPECT_EQ(p.at("to"), want.at("to"));
    EXPECT_EQ(Str(p.at("v")), tx.v.str());
    EXPECT_EQ(Str(p.at("r")), tx.r.str());
    EXPECT_EQ(Str(p.at("s")), tx.s.str());
  }

  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE("ethers transaction " + std::to_string(i));
    const auto& s = signed_[i].as_object();
    auto raw = DecodeHex(Str(s.at("raw")));
    ASSERT_TRUE(raw.ok());
    auto tx = DecodeTransaction(raw.value());
    ASSERT_TRUE(tx.ok()) << tx.err.Message() << " for " << s.at("raw");
    // What we kept has no signature, so the decoded one is copied in and the comparison tests the
    // other six fields. The signature is tested on its own by the recovery below.
    Transaction want = theirs[i];
    want.v = tx.value().v;
    want.r = tx.value().r;
    want.s = tx.value().s;
    EXPECT_EQ(tx.value(), want);
    EXPECT_EQ(tx.value().EncodeRlp(), raw.value());
    EXPECT_EQ(tx.value().Hash().Hex(), Str(s.at("hash")));
    if (their_chains[i]) {
      // Takes the EIP-155 formula apart: for chain id 3, v = 42 leaves 42 - 35 - 6 = 1.
      BigInt recid = tx.value().v - 35 - 2 * *their_chains[i];
      EXPECT_TRUE(recid == 0 || recid == 1) << tx.value().v.str();
    } else {
      EXPECT_TRUE(tx.value().v == 27 || tx.value().v == 28) << tx.value().v.str();
    }
    auto from = RecoverSender(tx.value());
    ASSERT_TRUE(from.ok()) << from.err.Message();
    EXPECT_EQ(Checksum(from.value()), Str(s.at("from")));
    // Compared with the address derived from the key here, so the check does not rest on the
    // reported sender alone.
    EXPECT_EQ(from.value(), their_senders[i]);
  }
}

}  // namespace
}  // namespace eth
