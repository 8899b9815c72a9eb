/*
 * Checks the hashing, address, hex, big-integer and private-key code. Expected results come from
 * fixed constants, from the big-integer library's own conversions, and from a Node script that is
 * run once for a whole batch. Several tests loop over tables and name the failing input in the
 * message, so that a bad row can be told from its neighbours. The last two tests generate keys
 * instead of using fixed ones.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "base/testing/node_oracle.h"
#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/hex.h"
#include "eth/keccak.h"
#include "eth/private_key.h"

namespace eth {
namespace {

TEST(Keccak, PublishedVectors) {
  EXPECT_EQ(Keccak256(std::string_view("")).Hex(),
            "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  // Ten characters are "0x" and 8 digits, the first 4 bytes of the hash: the same cut that makes a
  // function selector.
  EXPECT_EQ(Keccak256(std::string_view("transfer(address,uint256)")).Hex().substr(0, 10),
            "0xa9059cbb");
}

// An Address holds bytes, so the letter case of the input is lost on reading and Checksum has to
// work it out again. Comparing with the input text therefore tests the case of every letter.
TEST(Address, Eip55PublishedExamples) {
  for (const char* want :
       {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
        "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB",
        "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb"}) {
    auto a = AddressFromJson(want);
    ASSERT_TRUE(a.ok()) << want;
    EXPECT_EQ(Checksum(a.value()), want);
  }
}

// The table covers a short input, no hexadecimal digits at all, an odd digit count, a stop in the
// middle, empty text, the exact length and one byte too many. The results are compared through
// Hex, which does not apply the checksum case.
TEST(Address, LenientReading) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0x1234", "0x0000000000000000000000000000000000001234"},
      {"xyz", "0x0000000000000000000000000000000000000000"},
      {"0X123", "0x0000000000000000000000000000000000000123"},
      {"12zz34", "0x0000000000000000000000000000000000000012"},
      {"", "0x0000000000000000000000000000000000000000"},
      {"0x254dffcd3277c0b1660f6d42efbb754edababc2b", "0x254dffcd3277c0b1660f6d42efbb754edababc2b"},
      // 21 bytes: only the last 20 count.
      {"0xff254dffcd3277c0b1660f6d42efbb754edababc2b",
       "0x254dffcd3277c0b1660f6d42efbb754edababc2b"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressFromLenient(c.in).Hex(), c.want) << c.in;
}

TEST(Address, StrictJsonForm) {
  EXPECT_TRUE(AddressFromJson("0x254DFFCD3277c0b1660f6d42efbb754edababc2b").ok());
  // In order: no prefix, 39 digits, 41 digits, a "g" among 40 characters, empty text, and a prefix
  // alone.
  for (const char* bad :
       {"254dffcd3277c0b1660f6d42efbb754edababc2b", "0x254dffcd3277c0b1660f6d42efbb754edababc2",
        "0x254dffcd3277c0b1660f6d42efbb754edababc2bb", "0x254dffcd3277c0b1660f6d42efbb754edababcgb",
        "", "0x"}) {
    EXPECT_FALSE(AddressFromJson(bad).ok()) << bad;
  }
}

TEST(Hex, StrictDecoding) {
  // A bare prefix is valid and means no bytes, whereas a missing prefix, an odd digit count or a
  // bad digit is an error.
  EXPECT_EQ(DecodeHex("0x").value(), Bytes{});
  EXPECT_EQ(DecodeHex("0xA1b2").value(), (Bytes{0xa1, 0xb2}));
  EXPECT_FALSE(DecodeHex("a1b2").ok());
  EXPECT_FALSE(DecodeHex("0xa1b").ok());
  EXPECT_FALSE(DecodeHex("0xa1bg").ok());
  EXPECT_EQ(Hex(Bytes{0x00, 0xff}), "0x00ff");
}

TEST(BigInt, Quantities) {
  EXPECT_EQ(ToQuantity(BigInt(0)), "0x0");
  EXPECT_EQ(ToQuantity(BigInt(255)), "0xff");
  EXPECT_EQ(ToQuantity(BigInt(256)), "0x100");
  // The sign goes before the prefix.
  EXPECT_EQ(ToQuantity(BigInt(-1)), "-0x1");
  EXPECT_EQ(FromQuantity("0x0").value(), 0);
  EXPECT_EQ(FromQuantity("0x1bc16d674ec80000").value(), BigInt("2000000000000000000"));
  // Unlike DecodeHex, a quantity needs at least one digit and may not have a leading zero, so "0x"
  // and "0x01" are both refused.
  for (const char* bad : {"0x", "0x01", "12", "0xg", ""})
    EXPECT_FALSE(FromQuantity(bad).ok()) << bad;
  // This is 2^64, the first value that does not fit in uint64_t. ToUint64 reports that as an
  // error, while LowUint64 keeps the low 64 bits, so 2^64 + 5 gives 5.
  BigInt wide("0x10000000000000000");
  EXPECT_FALSE(ToUint64(wide).ok());
  EXPECT_FALSE(ToUint64(BigInt(-1)).ok());
  EXPECT_EQ(LowUint64(wide + 5), 5u);
  // Zero has no significant bytes, so the result is empty and not a single 00.
  EXPECT_EQ(ToBigEndian(BigInt(0)), Bytes{});
  EXPECT_EQ(ToBigEndian(BigInt(0x0102)), (Bytes{1, 2}));
  EXPECT_EQ(FromBigEndian(Bytes{1, 0}), 256);
  EXPECT_EQ(FromDecimal("-42").value(), -42);
  EXPECT_FALSE(FromDecimal("4 2").ok());
  EXPECT_FALSE(FromDecimal("-").ok());
}

// Values that fit 64 bits are written without the big-integer export: on
// both sides of that bound the texts and bytes are those of the general
// path, and every byte value has its two digits.
TEST(BigInt, SixtyFourBitFastPathsAgreeWithTheGeneralOnes) {
  const BigInt two64 = BigInt(1) << 64;
  // The values lie on both sides of a byte boundary (0xff and 0x100) and of the 64-bit bound, and
  // end with the largest 256-bit number. Zero is left out here and tested in Quantities.
  const std::vector<BigInt> values = {BigInt(1),         BigInt(0x7f),
                                      BigInt(0x80),      BigInt(0xff),
                                      BigInt(0x100),     BigInt(1) << 63,
                                      BigInt(two64 - 1), two64,
                                      BigInt(two64 + 1), BigInt((BigInt(1) << 256) - 1)};
  for (const BigInt& v : values) {
    SCOPED_TRACE(v.str());
    Bytes general;
    // The library's export, most significant byte first in 8-bit units, serves as the reference.
    boost::multiprecision::export_bits(v, std::back_inserter(general), 8, true);
    EXPECT_EQ(ToBigEndian(v), general);
    EXPECT_EQ(ToQuantity(v), "0x" + v.str(0, std::ios_base::hex));
    EXPECT_EQ(FromQuantity(ToQuantity(v)).value(), v);
    // The uint64_t overload can be compared only below 2^64; the cast would not keep a larger
    // value.
    if (v < two64) {
      EXPECT_EQ(ToQuantity(static_cast<uint64_t>(v)), ToQuantity(v));
    }
  }
  // One byte of each value from 0 to 255, so every entry of the two-digit output is compared once.
  Bytes all(256);
  std::string want = "0x";
  for (size_t i = 0; i < all.size(); ++i) {
    all[i] = static_cast<uint8_t>(i);
    want += fmt::format("{:02x}", i);
  }
  EXPECT_EQ(Hex(all), want);
  EXPECT_EQ(HexNoPrefix(all), want.substr(2));
  EXPECT_EQ(Hex(Bytes{}), "0x");
}

// Each reader accepts the widest text of its type and refuses one digit
// more, before parsing: a node's 400,000-digit nonce must not cost seconds
// of arithmetic nor put its whole text into the error.
TEST(BigInt, QuantityAndDecimalLengthLimits) {
  const std::string max256 = "0x" + std::string(64, 'f');
  const std::string max64 = "0x" + std::string(16, 'f');
  EXPECT_EQ(FromQuantity(max256).value(), (BigInt(1) << 256) - 1);
  EXPECT_EQ(Uint64FromQuantity(max64).value(), UINT64_MAX);
  // The decimal limit counts digits and not magnitude: 2^256 - 1 has 78 digits, yet 78 nines,
  // which exceed it, are still accepted. The minus sign is not counted.
  EXPECT_EQ(FromDecimal(std::string(78, '9')).value(), BigInt(std::string(78, '9')));
  EXPECT_EQ(FromDecimal("-" + std::string(78, '9')).value(), -BigInt(std::string(78, '9')));

  const std::string huge(400000, 'f');
  // Each reader runs while the table is being built, and only its error is kept for the loop
  // below.
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"65 hex digits", FromQuantity("0x1" + std::string(64, '0')).err,
       "invalid quantity: 65 digits, more than the 64 of a 256-bit value"},
      {"17 hex digits", Uint64FromQuantity("0x1" + std::string(16, '0')).err,
       "invalid quantity: 17 digits, more than the 16 of a 64-bit value"},
      {"leading zeros do not make room", Uint64FromQuantity("0x" + std::string(17, '0')).err,
       "invalid quantity: 17 digits, more than the 16 of a 64-bit value"},
      {"huge 256-bit", FromQuantity("0x" + huge).err,
       "invalid quantity: 400000 digits, more than the 64 of a 256-bit value"},
      {"huge 64-bit", Uint64FromQuantity("0x" + huge).err,
       "invalid quantity: 400000 digits, more than the 16 of a 64-bit value"},
      {"huge without prefix", FromQuantity(huge).err,
       "invalid quantity: 400000 digits, more than the 64 of a 256-bit value"},
      {"79 decimal digits", FromDecimal(std::string(79, '1')).err,
       "invalid decimal integer: 79 digits, more than the 78 of a 256-bit value"},
      {"huge decimal", FromDecimal("-" + std::string(400000, '1')).err,
       "invalid decimal integer: 400000 digits, more than the 78 of a 256-bit value"},
  };
  // Comparing the whole message shows that it gives the digit count and not the digits. The count
  // leaves out "0x" and "-", and the row without a prefix shows that length is reported ahead of
  // the missing prefix.
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.want) << c.name;
}

TEST(PrivateKey, RejectsInvalidSecrets) {
  // One byte short, then the right length but zero, which is not a valid secp256k1 secret.
  EXPECT_FALSE(PrivateKey::FromBytes(Bytes(31, 1)).ok());
  EXPECT_FALSE(PrivateKey::FromBytes(Bytes(32, 0)).ok());
  EXPECT_FALSE(PrivateKey::FromBytes(Bytes(32, 0xff)).ok());  // above the group order
  auto k = PrivateKey::Generate();
  // ASSERT ends the test here, so value() is not called on a failed result.
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k.value().ToAddress(), k.value().ToAddress());
}

// Collects 40 addresses, byte strings and keys, sends them to the script in one call, and compares
// the answers by position. The arrays must therefore be filled in the same order.
TEST(Differential, ChecksumsKeccakAndKeyAddressesAgreeWithEthers) {
  boost::json::array addresses, data, keys;
  std::vector<Address> ours;
  std::vector<PrivateKey> privs;
  for (int i = 0; i < 40; ++i) {
    auto k = PrivateKey::Generate();
    ASSERT_TRUE(k.ok());
    privs.push_back(k.value());
    ours.push_back(k.value().ToAddress());
    addresses.push_back(boost::json::string(ours.back().Hex()));
    keys.push_back(boost::json::string(Hex(k.value().Secret())));
    // Lengths run from 0 to 273 bytes in steps of 7, so they include the empty input and pass the
    // 136-byte block of Keccak-256 twice, between 133 and 140 and between 266 and 273.
    Bytes d(static_cast<size_t>(i * 7), static_cast<uint8_t>(i));
    data.push_back(boost::json::string(Hex(d)));
  }
  auto r =
      testutil::RunNodeOracle("server/src/base/testing/oracle/eth_base.js",
                              {{"addresses", addresses}, {"hexData", data}, {"privateKeys", keys}});
  ASSERT_TRUE(r.ok()) << r.err.Message();
  const auto& out = r.value().as_object();
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(Checksum(ours[i]), out.at("checksums").as_array()[i].as_string());
    // Rebuilds the input from its index; the formula must match the one in the loop above, or the
    // hashes will differ.
    Bytes d(i * 7, static_cast<uint8_t>(i));
    EXPECT_EQ(Keccak256(d).Hex(), out.at("keccak").as_array()[i].as_string());
    // The script derived this address from the private key alone, so a match confirms the
    // key-to-address step, while the checksum comparison above started from the address.
    EXPECT_EQ(Checksum(ours[i]), out.at("keyAddresses").as_array()[i].as_string());
  }
}

}  // namespace
}  // namespace eth
