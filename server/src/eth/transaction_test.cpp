/*
 * Checks how transactions are RLP-encoded, hashed and decoded, against one known signed
 * transaction and against tables of edge cases. Eip155Example supplies a valid transaction; most
 * tests copy it, change one thing through a lambda, then compare the results of EncodeTransaction,
 * EncodeRlp, Hash and DecodeTransaction. Assigning `{}` to `encoding` drops the bytes kept by
 * sealing or decoding, so a comparison with such a copy shows whether kept and freshly computed
 * bytes agree. Expected failures are matched by a fragment of the error text, so rewording a
 * message in the encoder or decoder breaks rows here.
 */
#include "eth/transaction.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "eth/hex.h"
#include "eth/rlp.h"
#include "eth/testing/test_bytes.h"

namespace eth {
namespace {

// The example transaction of EIP-155, signed for chain id 1.
constexpr const char* kEip155Raw =
    "f86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a7640000"
    "8025a028ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f76"
    "1aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83";
// Hash over the whole signed encoding above, signature included. It carries the 0x prefix because
// it is compared with Hex(), while the raw bytes are compared with HexNoPrefix().
constexpr const char* kEip155Hash =
    "0x33469b22e9f636356c4160a87eb19df52b7412e8eac32a4a55ffe88ea8350788";

using testing::H;
using testing::Repeat;

// The field values behind kEip155Raw, set by hand and not sealed, so callers start with no kept
// encoding. The v of 37 is 2 * 1 + 35 for chain id 1 with parity 0, and shows up as the byte 25 in
// the raw form.
Transaction Eip155Example() {
  Transaction tx;
  tx.nonce = 9;
  tx.gasPrice = BigInt("20000000000");
  tx.gas = 21000;
  tx.to = Address::FromHex("0x3535353535353535353535353535353535353535").value();
  tx.value = BigInt("1000000000000000000");
  tx.v = 37;
  tx.r = BigInt("18515461264373351373200002665853028612451056578545711640558177340181847433846");
  tx.s = BigInt("46948507304638947509940763649030358759909902576025900602547168820602576006531");
  return tx;
}

TEST(Transaction, Eip155ExampleEncodesDecodesAndHashes) {
  Transaction tx = Eip155Example();
  EXPECT_EQ(HexNoPrefix(tx.EncodeRlp()), kEip155Raw);
  EXPECT_EQ(tx.Hash().Hex(), kEip155Hash);

  // The other direction starts from the literal bytes rather than from the encoder's output, so an
  // error made alike in both directions would still be noticed.
  auto back = DecodeTransaction(H(kEip155Raw));
  ASSERT_TRUE(back.ok()) << back.err.Message();
  EXPECT_EQ(back.value(), tx);
  EXPECT_EQ(back.value().Hash().Hex(), kEip155Hash);
}

TEST(Transaction, RoundTripsEdgeValues) {
  // The largest value that fits: 32 bytes of ff, written as a0 and those bytes. One more would
  // need 33 bytes and be refused.
  const BigInt max256 = (BigInt(1) << 256) - 1;
  // Rows sit on the borders of the RLP forms. A lone data byte 0x01 is its own encoding without a
  // header, and 70000 bytes (0x011170) need the header ba 01 11 70. The zero address is written as
  // 94 and twenty zero bytes but a missing recipient as 80, so the two must come back as different
  // values.
  struct Case {
    const char* name;
    std::function<void(Transaction&)> edit;
  } cases[] = {
      {"all zero, contract creation", [](Transaction& t) { t = Transaction{}; }},
      {"contract creation with code",
       [](Transaction& t) {
         t.to.reset();
         // 600 is 0x0258, so this payload takes the long form with two length bytes: b9 02 58.
         t.data = Bytes(600, 0x60);
       }},
      {"zero address recipient", [](Transaction& t) { t.to = Address{}; }},
      {"widest nonce and gas",
       [](Transaction& t) {
         // Eight bytes of ff, the most a 64-bit field can hold; the decoder must accept this width
         // and refuse nine bytes.
         t.nonce = std::numeric_limits<uint64_t>::max();
         t.gas = std::numeric_limits<uint64_t>::max();
       }},
      {"widest uint256 values",
       [&](Transaction& t) { t.gasPrice = t.value = t.v = t.r = t.s = max256; }},
      {"single data byte below 0x80", [](Transaction& t) { t.data = {0x01}; }},
      {"long payload header (3 length bytes)", [](Transaction& t) { t.data = Bytes(70000, 0xab); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx = Eip155Example();
    c.edit(tx);
    auto enc = EncodeTransaction(tx);
    ASSERT_TRUE(enc.ok()) << enc.err.Message();
    // EncodeTransaction can report an error and EncodeRlp returns bare bytes; for a valid
    // transaction both must give the same result.
    EXPECT_EQ(enc.value(), tx.EncodeRlp());
    auto back = DecodeTransaction(enc.value());
    ASSERT_TRUE(back.ok()) << back.err.Message();
    EXPECT_EQ(back.value(), tx);
    // Worked out afresh, not the bytes the decoder kept.
    Transaction fresh = back.value();
    fresh.encoding = {};
    EXPECT_EQ(fresh.EncodeRlp(), enc.value());
  }
}

// The encoding kept by Seal() (and by the decoder) stands for the fields it
// was made from only: a transaction changed after sealing encodes and hashes
// as one never sealed, copies share the kept bytes, and the kept bytes are
// no part of the value.
TEST(Transaction, KeptEncodingFollowsTheFields) {
  struct Case {
    const char* name;
    std::function<void(Transaction&)> edit;
  } cases[] = {
      {"unchanged", [](Transaction&) {}},
      {"nonce", [](Transaction& t) { t.nonce++; }},
      {"gas price", [](Transaction& t) { t.gasPrice += 1; }},
      {"gas", [](Transaction& t) { t.gas--; }},
      {"recipient", [](Transaction& t) { t.to.reset(); }},
      {"value", [](Transaction& t) { t.value = 0; }},
      {"data", [](Transaction& t) { t.data.push_back(0x01); }},
      {"v", [](Transaction& t) { t.v = 38; }},
      {"r", [](Transaction& t) { t.r += 1; }},
      {"s", [](Transaction& t) { t.s -= 1; }},
      {"not encodable any more", [](Transaction& t) { t.value = -1; }},
  };
  auto decoded = DecodeTransaction(H(kEip155Raw));
  ASSERT_TRUE(decoded.ok()) << decoded.err.Message();
  Transaction signedHere = Eip155Example();
  // Seals one source by hand; the decoded one already holds the bytes it was read from. The same
  // table then runs over both ways of getting a kept encoding.
  signedHere.Seal();
  for (const Transaction& sealed : {signedHere, decoded.value()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Transaction tx = sealed;
      c.edit(tx);
      Transaction fresh = tx;
      // `fresh` has the edited fields but no kept bytes, so it is the reference for what `tx` must
      // produce.
      fresh.encoding = {};
      EXPECT_EQ(tx, fresh);
      EXPECT_EQ(tx.EncodeRlp(), fresh.EncodeRlp());
      EXPECT_EQ(tx.Hash(), fresh.Hash());
      auto enc = EncodeTransaction(tx);
      auto freshEnc = EncodeTransaction(fresh);
      // In the row with value -1 both sides must fail; the bytes are compared only where both
      // succeeded.
      EXPECT_EQ(enc.ok(), freshEnc.ok());
      if (enc.ok() && freshEnc.ok()) {
        EXPECT_EQ(enc.value(), freshEnc.value());
      }
      // Guards the table itself: an edit that left the encoding as it was would fail here, and so
      // would an unchanged transaction that lost the example's bytes.
      EXPECT_EQ(HexNoPrefix(tx.EncodeRlp()) == kEip155Raw, std::string(c.name) == "unchanged");
    }
  }
  // Sealing again after a change keeps the new encoding.
  Transaction changed = signedHere;
  changed.nonce = 10;
  changed.Seal();
  Transaction fresh = changed;
  fresh.encoding = {};
  EXPECT_EQ(changed.Hash(), fresh.Hash());
  // `changed` began as a copy of `signedHere` and shared its kept bytes, so sealing it again must
  // replace its own encoding and leave the original's alone, which the last check confirms.
  EXPECT_NE(changed.Hash(), signedHere.Hash());
  EXPECT_EQ(signedHere.Hash().Hex(), kEip155Hash);
}

TEST(Transaction, ContractCreationHasAnEmptyRecipient) {
  Transaction tx;
  tx.nonce = 1;
  // Two bytes encode as 82 60 00. With the eight other one-byte items the payload is 11 bytes,
  // hence the list header cb (c0 + 11).
  tx.data = {0x60, 0x00};
  // [01, 80, 80, 80 (no recipient), 80, 826000, 80, 80, 80]
  EXPECT_EQ(HexNoPrefix(tx.EncodeRlp()), "cb0180808080826000808080");
  auto back = DecodeTransaction(tx.EncodeRlp());
  ASSERT_TRUE(back.ok()) << back.err.Message();
  // The item 80 must come back as no recipient, not as the zero address.
  EXPECT_FALSE(back.value().to.has_value());
}

TEST(Transaction, RefusesToEncodeValuesOutsideUint256) {
  // The smallest value that is too wide: 257 bits, one above the largest uint256.
  const BigInt two256 = BigInt(1) << 256;
  struct Case {
    const char* name;
    std::function<void(Transaction&)> edit;
    const char* error;
  } cases[] = {
      {"negative gas price", [](Transaction& t) { t.gasPrice = -1; }, "gasPrice is negative"},
      {"negative value", [](Transaction& t) { t.value = -5; }, "value is negative"},
      {"wide value", [&](Transaction& t) { t.value = two256; }, "value is wider than 256 bits"},
      {"wide gas price", [&](Transaction& t) { t.gasPrice = two256; }, "gasPrice is wider"},
      {"wide v", [&](Transaction& t) { t.v = two256; }, "v is wider"},
      {"negative r", [](Transaction& t) { t.r = -1; }, "r is negative"},
      {"wide s", [&](Transaction& t) { t.s = two256 * 3; }, "s is wider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx = Eip155Example();
    c.edit(tx);
    auto enc = EncodeTransaction(tx);
    ASSERT_FALSE(enc.ok());
    // The message has to name the offending field, since several fields share the same range
    // check.
    EXPECT_NE(enc.err.Message().find(c.error), std::string::npos) << enc.err.Message();
    // EncodeRlp and Hash have no error to return, so a transaction that cannot be encoded shows as
    // empty bytes and a zero hash.
    EXPECT_TRUE(tx.EncodeRlp().empty());
    EXPECT_TRUE(tx.Hash().IsZero());
  }
}

TEST(Transaction, DecodingRejectsMalformedTransactions) {
  // The nine item encodings of the example transaction.
  const std::vector<std::string> good = {
      "09",
      "8504a817c800",
      "825208",
      "943535353535353535353535353535353535353535",
      "880de0b6b3a7640000",
      "80",
      "25",
      "a028ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276",
      "a067cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83",
  };
  // Joins item encodings and puts a correct list header in front, so a bad row fails for its item
  // and not for a wrong outer length.
  auto list = [](const std::vector<std::string>& items) {
    Bytes payload;
    for (const auto& i : items) Append(payload, H(i));
    return rlp::EncodeList(payload);
  };
  // Swaps one item of the good nine. The indexes follow the field order: 0 nonce, 1 gasPrice, 2
  // gas, 3 recipient, 4 value, 5 data, 6 v, 7 r, 8 s.
  auto with = [&](size_t index, std::string item) {
    auto items = good;
    items[index] = std::move(item);
    return list(items);
  };
  // Header a1 announces 33 bytes (0x80 + 33); 01 and 32 zero bytes make 2^256, without a leading
  // zero that would trigger a different error.
  const std::string wide33 = "a1" + std::string("01") + Repeat("00", 32);
  auto eight = good;
  eight.pop_back();
  auto ten = good;
  ten.push_back("80");
  Bytes trailing = list(good);
  trailing.push_back(0x00);
  // The outer list of 108 bytes written with two length bytes (f9 006c).
  Bytes long_header = H("f9006c");
  // Skips the two header bytes f8 6c and keeps the 108 payload bytes, so the length is right and
  // only its form is wrong.
  Append(long_header, BytesView(list(good)).subspan(2));

  // Each row breaks one rule, so the expected fragment tells which check fired. For instance, 89
  // 01 and eight zero bytes is 2^64, one too many for a 64-bit nonce, and a0 followed by 31 bytes
  // promises one byte more than the list holds.
  struct Case {
    const char* name;
    Bytes in;
    const char* error;
  } cases[] = {
      {"empty input", {}, "empty input"},
      {"a string, not a list", H("83646f67"), "not an RLP list"},
      {"eight items", list(eight), "expected 9 items, got 8"},
      {"ten items", list(ten), "expected 9 items, got 10"},
      {"empty list", H("c0"), "expected 9 items, got 0"},
      {"trailing byte", trailing, "1 trailing bytes"},
      {"non-canonical outer length", long_header, "leading zero"},
      {"nonce of 65 bits", with(0, "89010000000000000000"), "nonce: rlp: integer of 9 bytes"},
      {"nonce with leading zero", with(0, "820009"), "nonce: rlp: integer has a leading zero"},
      {"nonce zero as 00", with(0, "00"), "nonce: rlp: integer has a leading zero"},
      {"nonce as a list", with(0, "c0"), "nonce: rlp: expected an integer, got a list"},
      {"gas price leading zero",
       with(1,
            "86"
            "0004a817c800"),
       "gasPrice: rlp: integer has a leading"},
      {"gas price of 257 bits", with(1, wide33), "gasPrice: rlp: integer of 33 bytes"},
      {"gas of 65 bits", with(2, "89010000000000000000"), "gas: rlp: integer of 9 bytes"},
      {"recipient of 19 bytes", with(3, "93" + Repeat("35", 19)), "expected 0 or 20 bytes, got 19"},
      {"recipient of 21 bytes", with(3, "95" + Repeat("35", 21)), "expected 0 or 20 bytes, got 21"},
      {"recipient of 1 byte", with(3, "35"), "expected 0 or 20 bytes, got 1"},
      {"recipient as a list", with(3, "c0"), "recipient: expected a string, got a list"},
      {"value of 257 bits", with(4, wide33), "value: rlp: integer of 33 bytes"},
      {"data as a list", with(5, "c180"), "data: expected a string, got a list"},
      {"v of 257 bits", with(6, wide33), "v: rlp: integer of 33 bytes"},
      {"r of 257 bits", with(7, wide33), "r: rlp: integer of 33 bytes"},
      {"s of 257 bits", with(8, wide33), "s: rlp: integer of 33 bytes"},
      {"r with leading zero", with(7, "a100" + Repeat("11", 32)), "r: rlp: integer has a leading"},
      {"s with leading zero", with(8, "8200ff"), "s: rlp: integer has a leading zero"},
      {"last item overruns the list", with(8, "a0" + Repeat("11", 31)),
       "list item 8: rlp: string of 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = DecodeTransaction(c.in);
    ASSERT_FALSE(tx.ok()) << "accepted " << HexNoPrefix(c.in);
    EXPECT_NE(tx.err.Message().find(c.error), std::string::npos) << tx.err.Message();
  }
  // The control: the unedited items decode, so the refusals above come from the edits.
  ASSERT_TRUE(DecodeTransaction(list(good)).ok());
}

}  // namespace
}  // namespace eth
