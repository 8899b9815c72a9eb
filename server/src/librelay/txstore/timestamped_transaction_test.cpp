/*
 * Checks the stored form of a record in both directions. Signed builds a really signed transaction
 * with a chosen timestamp; the tests encode it, compare the bytes or decode them again, and then
 * feed the decoder damaged copies. Since the records compare with their timestamp included, one
 * equality covers the whole value.
 */
#include "librelay/txstore/timestamped_transaction.h"

#include <gtest/gtest.h>

#include "eth/hex.h"
#include "eth/signer.h"
#include "eth/testing/test_bytes.h"

namespace txstore {
namespace {

using eth::testing::H;

TimestampedTransaction Signed(uint64_t nonce, int64_t timestamp) {
  eth::Transaction tx;
  tx.nonce = nonce;
  tx.gasPrice = uint64_t{20000000000};
  tx.gas = 100000;
  tx.to = eth::Address::FromHex("0x254dffcd3277c0b1660f6d42efbb754edababc2b").value();
  tx.value = 0;
  tx.data = {0x40, 0x5c, 0xec, 0x67};
  auto key = eth::PrivateKey::FromBytes(H(std::string(63, '0') + "1")).value();
  auto signed_tx = eth::SignEip155(tx, key, 1337);
  EXPECT_TRUE(signed_tx.ok()) << signed_tx.err.Message();
  TimestampedTransaction out;
  // Assigns the base part alone, so the timestamp has to be set separately.
  static_cast<eth::Transaction&>(out) = signed_tx.value();
  out.Timestamp = timestamp;
  return out;
}

TEST(TimestampedTransaction, ValueIsBigEndianTimestampThenRlp) {
  struct Case {
    int64_t timestamp;
    const char* prefix;
  } cases[] = {
      {256, "0000000000000100"}, {0, "0000000000000000"},         {1797951845, "000000006b2a9165"},
      {-1, "ffffffffffffffff"},  {INT64_MIN, "8000000000000000"}, {INT64_MAX, "7fffffffffffffff"},
  };
  for (const auto& c : cases) {
    TimestampedTransaction tx = Signed(7, c.timestamp);
    auto value = Encode(tx);
    ASSERT_TRUE(value.ok()) << value.err.Message();
    // A negative timestamp is written in two's complement, so -1 gives eight ff bytes and still
    // reads back as -1.
    EXPECT_EQ(eth::HexNoPrefix(value.value()), c.prefix + eth::HexNoPrefix(tx.EncodeRlp()));
    auto back = DecodeTimestampedTransaction(value.value());
    ASSERT_TRUE(back.ok()) << back.err.Message();
    EXPECT_EQ(back.value(), tx);
    EXPECT_EQ(back.value().Timestamp, c.timestamp);
    EXPECT_EQ(back.value().Hash(), tx.Hash());
  }
}

TEST(TimestampedTransaction, ContractCreationRoundTrips) {
  TimestampedTransaction tx = Signed(0, 5);
  // Changed after signing, so the signature no longer belongs to this content; the round trip is
  // expected to work all the same.
  tx.to.reset();
  auto back = DecodeTimestampedTransaction(Encode(tx).value());
  ASSERT_TRUE(back.ok()) << back.err.Message();
  EXPECT_FALSE(back.value().to.has_value());
  EXPECT_EQ(back.value(), tx);
}

TEST(TimestampedTransaction, UndecodableValuesAreErrors) {
  eth::Bytes good = Encode(Signed(3, 256)).value();
  eth::Bytes trailing = good;
  trailing.push_back(0x00);
  eth::Bytes cut(good.begin(), good.end() - 1);
  // Eight timestamp bytes and then 80, RLP's empty string: long enough for the size check, so the
  // refusal has to come from the RLP decoder.
  eth::Bytes not_a_list = H("000000000000010080");
  eth::Bytes two_items = good;
  // Skips the timestamp of the copy, leaving two complete RLP lists behind a single timestamp.
  eth::Append(two_items, eth::BytesView(good).subspan(8));
  struct Case {
    const char* name;
    eth::Bytes value;
  } cases[] = {
      {"empty", {}},
      {"seven bytes", H("00000000000001")},
      {"timestamp only", H("0000000000000100")},
      {"trailing byte", trailing},
      {"second RLP item", two_items},
      {"cut RLP", cut},
      {"RLP string, not a list", not_a_list},
  };
  for (const auto& c : cases) {
    auto r = DecodeTimestampedTransaction(c.value);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_FALSE(r.err.Message().empty()) << c.name;
  }
  EXPECT_EQ(DecodeTimestampedTransaction(H("00000000000001")).err.Message(),
            "stored transaction too short: 7 bytes, want at least 8");
}

TEST(TimestampedTransaction, UnencodableTransactionIsAnError) {
  TimestampedTransaction tx = Signed(1, 1);
  // RLP has no form for a negative integer, so the encoder must refuse and Encode must pass its
  // error on.
  tx.value = -1;
  auto r = Encode(tx);
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace txstore
