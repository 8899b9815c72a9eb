/*
 * Compares the encoders' output with literal strings, because the order of keys and the absence of
 * blanks are part of what is promised and a parsed comparison would not see them. Where only
 * single fields matter, or where the output must be proved valid JSON, Boost.JSON parses the text
 * back.
 */
#include "librelay/relay_server/wire/reply_json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "eth/hex.h"
#include "librelay/relay_server/wire/get_eth_addr_response.h"

namespace relay {
namespace {

// The address is given in mixed case and must come out in lowercase. The gas price is a bare JSON
// number here, unlike the quoted hexadecimal quantities of a transaction.
TEST(GetEthAddrResponseJson, FieldsInOrderCompact) {
  GetEthAddrResponse r;
  r.RelayServerAddress = eth::AddressFromJson("0xABCDEF0123456789abcdef0123456789ABCDEF01").value();
  r.Version = "0.4.0";
  EXPECT_EQ(EncodeGetEthAddrResponse(r),
            R"({"RelayServerAddress":"0xabcdef0123456789abcdef0123456789abcdef01",)"
            R"("MinGasPrice":0,"Ready":false,"Version":"0.4.0"})");
  // 10^24 is beyond 64 bits (about 1.8 * 10^19), so a narrowed integer or an exponent form would
  // show in the output.
  r.MinGasPrice = eth::FromDecimal("1000000000000000000000000").value();
  r.Ready = true;
  EXPECT_EQ(EncodeGetEthAddrResponse(r),
            R"({"RelayServerAddress":"0xabcdef0123456789abcdef0123456789abcdef01",)"
            R"("MinGasPrice":1000000000000000000000000,"Ready":true,"Version":"0.4.0"})");
}

// The values probe the formatting: 255 gives "0xff", s is zero and must give "0x0", and the data
// bytes 0x01 and 0x0a must keep the leading zeros that quantities drop.
eth::Transaction SampleTx() {
  eth::Transaction tx;
  tx.nonce = 255;
  tx.gasPrice = 20'000'000'000;
  tx.gas = 0x1e8480;
  tx.to = eth::AddressFromJson("0x00000000000000000000000000000000000000cc").value();
  tx.value = 0;
  tx.data = {0x01, 0x0a, 0xff};
  tx.v = 28;
  tx.r = eth::FromQuantity("0x1c2d").value();
  tx.s = eth::FromQuantity("0x0").value();
  return tx;
}

TEST(SignedTransactionJson, KeysInOrderQuantitiesWithoutLeadingZeros) {
  eth::Transaction tx = SampleTx();
  auto json = EncodeSignedTransaction(tx);
  ASSERT_FALSE(json.err) << json.err.Message();
  EXPECT_EQ(json.value(),
            R"({"nonce":"0xff","gasPrice":"0x4a817c800","gas":"0x1e8480",)"
            R"("to":"0x00000000000000000000000000000000000000cc","value":"0x0","input":"0x010aff",)"
            R"("v":"0x1c","r":"0x1c2d","s":"0x0","hash":")" +
                tx.Hash().Hex() + R"("})");
}

// Without a recipient "to" is a JSON null, not the string "null", and empty data is still "0x".
TEST(SignedTransactionJson, ContractCreationAndEmptyInput) {
  eth::Transaction tx = SampleTx();
  tx.to.reset();
  tx.data.clear();
  tx.nonce = 0;
  auto json = EncodeSignedTransaction(tx);
  ASSERT_FALSE(json.err) << json.err.Message();
  boost::json::object o = boost::json::parse(json.value()).as_object();
  EXPECT_TRUE(o.at("to").is_null());
  EXPECT_EQ(std::string(o.at("input").as_string()), "0x");
  EXPECT_EQ(std::string(o.at("nonce").as_string()), "0x0");
  EXPECT_EQ(std::string(o.at("hash").as_string()), tx.Hash().Hex());
}

TEST(SignedTransactionJson, UnencodableTransactionIsAnError) {
  eth::Transaction tx = SampleTx();
  tx.value = -1;
  EXPECT_TRUE(EncodeSignedTransaction(tx).err);
  // 2^256 needs 257 bits, the smallest value that is too wide.
  tx.value = eth::BigInt(1) << 256;
  EXPECT_TRUE(EncodeSignedTransaction(tx).err);
}

TEST(ErrorReplyJson, EscapesAsJsonRequires) {
  struct Case {
    std::string text;
    std::string json;
  };
  // The explicit length 6 keeps the NUL byte inside the text ("nul" and three more bytes). JSON
  // demands escapes only below 0x20 and for the quote and the backslash, so 0x7f, the slash and
  // valid UTF-8 pass unchanged.
  const Case cases[] = {
      {"Waiting for funding...", R"({"error":"Waiting for funding..."})"},
      {"", R"({"error":""})"},
      {"say \"no\"", R"({"error":"say \"no\""})"},
      {"a\\b/c", R"({"error":"a\\b/c"})"},
      {"l1\nl2\r\t\b\f", R"({"error":"l1\nl2\r\t\b\f"})"},
      {std::string("nul\0\x1f\x7f", 6), R"({"error":"nul\u0000\u001f)"
                                        "\x7f"
                                        R"("})"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "{\"error\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}"},
      // Bytes that are not UTF-8 (a lone continuation byte, a cut sequence,
      // an encoded surrogate, an overlong form) become U+FFFD.
      {"\x80|\xE2\x82|\xED\xA0\x80|\xC0\xAF",
       "{\"error\":\"\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
       "\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    std::string json = EncodeErrorReply(c.text);
    EXPECT_EQ(json, c.json);
    // A strict parser reads it back.
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(json, ec);
    ASSERT_FALSE(ec) << json;
    // Replaced bytes read back as U+FFFD and not as the input, so texts with the byte 0x80 skip
    // this check. The four-byte character above ends in 0x80 too and rests on the exact comparison
    // alone.
    if (c.text.find('\x80') == std::string::npos) {
      EXPECT_EQ(std::string(v.at("error").as_string()), c.text);
    }
  }
}

}  // namespace
}  // namespace relay
