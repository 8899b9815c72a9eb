/*
 * Feeds literal JSON bodies to the decoder and compares the fields, or the exact error text, with
 * what is expected. Bodies that should pass mostly go through one helper, which reports an
 * unexpected error and hands back the record. Tests of refusals call the decoder themselves, some
 * with a field set beforehand to show that it is reset. The encoder is checked by a round trip and
 * also serves to compare whole records. Some limits appear as plain numbers in bodies and
 * messages, so changing a limit in the header means changing those as well.
 */
#include "librelay/relay_server/wire/relay_request_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "eth/hex.h"
#include "librelay/relay_server/wire/base64.h"

namespace relay {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The three addresses differ in their last byte, so a value stored in the wrong address field is
// noticed.
const std::string kFrom = "0x00000000000000000000000000000000000000aa";
const std::string kTo = "0x00000000000000000000000000000000000000bb";
const std::string kHub = "0x00000000000000000000000000000000000000cc";

// For valid addresses only, since the error is not looked at.
eth::Address Addr(const std::string& hex) {
  return eth::AddressFromJson(hex).value();
}
// Takes decimal text because many of the expected values are too large for an integer literal.
eth::BigInt Big(const std::string& dec) {
  return eth::BigInt(dec);
}

RelayTransactionRequest MustDecode(const std::string& body) {
  RelayTransactionRequest r;
  base::Error err = DecodeRelayTransactionRequest(body, r);
  // An ASSERT would return without a value and so does not compile in a function that returns one.
  // After a failure the test goes on with whatever was decoded.
  EXPECT_FALSE(err) << body << ": " << err.Message();
  return r;
}

// Every field, read from the keys of the record's own names.
TEST(RelayRequestJson, DecodesEveryField) {
  // Each integer has a value of its own, so two swapped fields would show.
  RelayTransactionRequest r =
      MustDecode(R"({"EncodedFunction":"0xd09de08a","ApprovalData":"AQID","Signature":"/w==",)"
                 R"("From":")" +
                 kFrom + R"(","To":")" + kTo +
                 R"(","GasPrice":20000000000,"GasLimit":100000,"RecipientNonce":7,)"
                 R"("RelayMaxNonce":3,"RelayFee":70,"RelayHubAddress":")" +
                 kHub + R"("})");
  EXPECT_EQ(r.EncodedFunction, "0xd09de08a");
  EXPECT_EQ(r.ApprovalData, (eth::Bytes{1, 2, 3}));
  // In "/w==" the first eight of the twelve bits are all ones, which gives the single byte 0xff.
  EXPECT_EQ(r.Signature, (eth::Bytes{0xff}));
  EXPECT_EQ(r.From, Addr(kFrom));
  EXPECT_EQ(r.To, Addr(kTo));
  EXPECT_EQ(r.GasPrice, Big("20000000000"));
  EXPECT_EQ(r.GasLimit, 100000);
  EXPECT_EQ(r.RecipientNonce, 7);
  EXPECT_EQ(r.RelayMaxNonce, 3);
  EXPECT_EQ(r.RelayFee, 70);
  EXPECT_EQ(r.RelayHubAddress, Addr(kHub));
}

TEST(RelayRequestJson, NullAndEmptyObjectLeaveEveryFieldEmpty) {
  // The object around the value takes one of the 32 levels, which leaves 31 for the arrays.
  const size_t inner = kMaxRelayRequestDepth - 1;  // the deepest a skipped value may go
  const std::string deep =
      "{\"Unknown\":" + std::string(inner, '[') + std::string(inner, ']') + "}";
  // The elements of this braced list must share one type, here const char*, hence the c_str(). The
  // GasPrice inside the nested object has a wrong value but raises no error, because only
  // top-level keys are matched.
  for (const std::string body :
       {"null", " null\n", "{}", "{\"Unknown\":{\"GasPrice\":\"x\"}}", deep.c_str()}) {
    RelayTransactionRequest r = MustDecode(body);
    // Comparing the encoded texts covers all fields at once.
    EXPECT_EQ(EncodeRelayTransactionRequest(r), EncodeRelayTransactionRequest({})) << body;
  }
}

// Key matching: exact name, then any letter case; unknown keys skipped
// (whatever their value); of two keys for one field the later wins.
TEST(RelayRequestJson, KeyMatching) {
  struct Case {
    std::string body;
    eth::BigInt fee;
    eth::BigInt gasPrice;
  };
  // Both fields are checked in each case, so a 0 shows that the other key did not touch that
  // field. Exact and folded spellings come in both orders because position decides which one wins,
  // not the better match. In the Unicode case the literal is split before "ce", since C++ would
  // otherwise read these letters as more digits of the \xB1 escape.
  const Case cases[] = {
      {R"({"relayfee":5})", 5, 0},
      {R"({"RELAYFEE":5,"gasPRICE":6})", 5, 6},
      {R"({"RelayFee":1,"relayfee":2})", 2, 0},
      {R"({"relayfee":2,"RelayFee":1})", 1, 0},
      {R"({"RelayFee ":9,"Relay_Fee":9,"Fee":9,"x":[1,{"RelayFee":9}],"RelayFee":3})", 3, 0},
      // Escapes in a key are read before matching.
      {R"({"\u0052elayFee":4,"G\u0061sPrice":8})", 4, 8},
      // Unicode letter case: the long s and the dotless i have ASCII capitals.
      {"{\"GA\xC5\xBFPr\xC4\xB1"
       "ce\":11}",
       0, 11},
      // Other non-ASCII letters name no field.
      {"{\"G\xC3\xA1sPrice\":11}", 0, 0},
  };
  for (const auto& c : cases) {
    RelayTransactionRequest r = MustDecode(c.body);
    EXPECT_EQ(r.RelayFee, c.fee) << c.body;
    EXPECT_EQ(r.GasPrice, c.gasPrice) << c.body;
  }
}

TEST(RelayRequestJson, IntegersOfAnySize) {
  const std::string big = "123456789012345678901234567890123456789012345678901234567890";
  const std::string digits4096(4096, '9');
  struct Case {
    std::string json;
    eth::BigInt want;
  };
  // The decoder works in groups of 18 digits, and these lengths cover one short group, 18 and 2
  // digits, three groups and 6 digits, and 227 groups and 10 digits.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"-5", -5},
      {"18446744073709551615", Big("18446744073709551615")},  // 2^64 - 1
      {"18446744073709551616", Big("18446744073709551616")},  // 2^64
      {"-9223372036854775809", Big("-9223372036854775809")},  // below int64
      {big, Big(big)},
      {"-" + big, Big("-" + big)},
      {digits4096, Big(digits4096)},
      {"null", 0},
  };
  for (const auto& c : cases) {
    // The first GasPrice sets the field to 1, so the cases expecting 0 show that the second value
    // was stored and not just left out.
    RelayTransactionRequest r = MustDecode(R"({"GasPrice":1,"GasPrice":)" + c.json + "}");
    EXPECT_EQ(r.GasPrice, c.want) << c.json;
  }
}

TEST(RelayRequestJson, BytesFields) {
  struct Case {
    std::string json;
    eth::Bytes want;
  };
  // The \r and \n in these raw strings are JSON escapes; the parser turns them into line breaks
  // before the Base64 is decoded. In "AR==" the twelve bits are 000000 010001, and the last four
  // are dropped, which leaves the byte 1.
  const Case cases[] = {
      {R"("")", {}},
      {"null", {}},
      {R"("AQID")", {1, 2, 3}},
      {R"("AQ==")", {1}},
      {R"("AQI=")", {1, 2}},
      {R"("AQ\r\nID\n")", {1, 2, 3}},
      {R"("\r\nAQ==\r\n")", {1}},
      // The unused low bits of the last group are not checked.
      {R"("AR==")", {1}},
  };
  for (const auto& c : cases) {
    // Starting from the byte 0xff shows that an empty string and null both clear the field.
    RelayTransactionRequest r = MustDecode(R"({"Signature":"/w==","Signature":)" + c.json + "}");
    EXPECT_EQ(r.Signature, c.want) << c.json;
  }
}

TEST(RelayRequestJson, AddressesOfEitherCase) {
  // Digits of mixed case and the prefix "0X" are both accepted; Hex() writes lowercase again.
  RelayTransactionRequest r = MustDecode(
      R"({"From":"0xABCDEF0123456789abcdef0123456789ABCDEF01","To":"0X00000000000000000000000000000000000000Bb"})");
  EXPECT_EQ(r.From.Hex(), "0xabcdef0123456789abcdef0123456789abcdef01");
  EXPECT_EQ(r.To, Addr(kTo));
}

// Each refused body and the message the client gets.
TEST(RelayRequestJson, Refusals) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Offsets count from 0: in the third body the comma is at 13 and the brace that cannot follow it
  // at 14. Messages use the name from the field table, so the key "gaslimit" is reported as
  // GasLimit. The two bodies with 4097 digits give the same message because the minus is not
  // counted.
  const Case cases[] = {
      {"", "json: unexpected end of JSON input"},
      {"{", "json: unexpected end of JSON input"},
      {R"({"GasPrice":1,})", "json: syntax error at offset 14"},
      {"{} {}", "json: extra data at offset 3"},
      {"[]", "json: cannot unmarshal array into a relay request"},
      {"7", "json: cannot unmarshal number into a relay request"},
      {R"("x")", "json: cannot unmarshal string into a relay request"},
      {R"({"GasPrice":"100"})",
       "json: cannot unmarshal string into field GasPrice of type big integer"},
      {R"({"gaslimit":1.5})",
       "json: cannot unmarshal number 1.5 into field GasLimit of type big integer"},
      {R"({"RelayFee":1e3})",
       "json: cannot unmarshal number 1e3 into field RelayFee of type big integer"},
      {R"({"RelayMaxNonce":1.0})",
       "json: cannot unmarshal number 1.0 into field RelayMaxNonce of type big integer"},
      {R"({"RecipientNonce":true})",
       "json: cannot unmarshal bool into field RecipientNonce of type big integer"},
      {R"({"GasPrice":[1]})",
       "json: cannot unmarshal array into field GasPrice of type big integer"},
      {R"({"GasPrice":)" + std::string(4097, '1') + "}",
       "json: number of more than 4096 digits in field GasPrice"},
      {R"({"GasPrice":-)" + std::string(4097, '1') + "}",
       "json: number of more than 4096 digits in field GasPrice"},
      {R"({"EncodedFunction":12})",
       "json: cannot unmarshal number into field EncodedFunction of type string"},
      {R"({"From":null})", "json: cannot unmarshal null into field From of type address"},
      {R"({"To":{}})", "json: cannot unmarshal object into field To of type address"},
      {R"({"From":"00000000000000000000000000000000000000aa00"})",
       "json: invalid address in field From: hex string has wrong length or no 0x prefix, want "
       "40 hex digits"},
      {R"({"RelayHubAddress":"0x00000000000000000000000000000000000000a"})",
       "json: invalid address in field RelayHubAddress: hex string has wrong length or no 0x "
       "prefix, want 40 hex digits"},
      {R"({"ApprovalData":"AQ"})",
       "json: illegal base64 data at input byte 2 in field ApprovalData"},
  };
  for (const auto& c : cases) {
    RelayTransactionRequest r;
    base::Error err = DecodeRelayTransactionRequest(c.body, r);
    // Some bodies hold thousands of digits, so a failure prints only the first 80 characters.
    EXPECT_EQ(err.Message(), c.message) << c.body.substr(0, 80);
  }
}

TEST(RelayRequestJson, Base64Refusals) {
  // The number is the offset at which decoding gives up. For "AQ" that is the end of the text,
  // where fill characters are missing; for "A===" it is the first fill character, which comes too
  // early after one letter; for "AQ==AQ==" it is the first letter after the fill. The letters "-"
  // and "_" belong to the URL form of Base64 and are refused.
  const std::pair<std::string, size_t> cases[] = {
      {"AQ", 2},   {"AQI", 3},   {"A===", 1}, {"AQ=I", 3}, {"AQ==AQ==", 4},
      {"AQ I", 2}, {"AQ\tI", 2}, {"AQ-_", 2}, {"====", 0}, {"AQID=", 4},
  };
  for (const auto& [text, offset] : cases) {
    auto b = wire::DecodeBase64(text);
    EXPECT_EQ(b.err.Message(), "illegal base64 data at input byte " + std::to_string(offset))
        << text;
  }
}

TEST(RelayRequestJson, SeveralWrongValuesNameTheFirstAndFillTheRest) {
  RelayTransactionRequest r;
  // GasPrice and Signature are wrong as well but come after GasLimit, so they do not change the
  // message. RelayFee and To stand behind wrong values and must still be read.
  base::Error err = DecodeRelayTransactionRequest(
      R"({"GasLimit":"1","From":")" + kFrom +
          R"(","GasPrice":1.5,"RelayFee":9,"Signature":"!!!!","To":")" + kTo + R"("})",
      r);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal string into field GasLimit of type big integer");
  EXPECT_EQ(r.From, Addr(kFrom));
  EXPECT_EQ(r.To, Addr(kTo));
  EXPECT_EQ(r.RelayFee, 9);
  // A refused field keeps the value of the empty request.
  EXPECT_EQ(r.GasPrice, 0);
  EXPECT_TRUE(r.Signature.empty());
}

TEST(RelayRequestJson, MalformedJsonFillsNothing) {
  RelayTransactionRequest r;
  r.RelayFee = 5;
  // The closing brace stands where a value is due. RelayFee has been read by then, but neither its
  // 9 nor the earlier 5 may remain.
  base::Error err = DecodeRelayTransactionRequest(R"({"RelayFee":9,"GasPrice":})", r);
  EXPECT_THAT(err.Message(), HasSubstr("json: "));
  EXPECT_EQ(r.RelayFee, 0);
}

TEST(RelayRequestJson, BodyAboveTheLimitIsRefused) {
  // The text around the letters adds 22 bytes, so this body has 1048598.
  std::string body = "{\"EncodedFunction\":\"" + std::string(kMaxRelayRequestBytes, 'a') + "\"}";
  RelayTransactionRequest r;
  base::Error err = DecodeRelayTransactionRequest(body, r);
  EXPECT_EQ(err.Message(), "json: request body of " + std::to_string(body.size()) +
                               " bytes exceeds the limit of 1048576 bytes");
  // Just below the limit is read.
  body = "{\"EncodedFunction\":\"" + std::string(kMaxRelayRequestBytes - 22, 'a') + "\"}";
  // With 20 bytes before the letters and 2 after them, the body has exactly the permitted size;
  // only a larger one is refused.
  EXPECT_EQ(body.size(), kMaxRelayRequestBytes);
  EXPECT_EQ(MustDecode(body).EncodedFunction.size(), kMaxRelayRequestBytes - 22);
}

// The parser recurses once per level of nesting: bodies that nest deeply
// are refused by the depth limit (they crashed the process once, the depth
// limit being the body size), however they nest.
TEST(RelayRequestJson, DeepNestingIsRefused) {
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // All four bodies are below the size limit, the third with 850000 bytes, so it is the depth that
  // refuses them. They cover open arrays, closed arrays, nested objects, and a mix of both under
  // an unknown key, which reaches 41 levels.
  const std::vector<std::string> bodies = {
      std::string(66'000, '['),
      std::string(70'000, '[') + std::string(70'000, ']'),
      repeat("{\"a\":", 170'000),
      "{\"X\":" + repeat("[{\"a\":", 20) + "1" + repeat("}]", 20) + "}",
  };
  for (const auto& body : bodies) {
    RelayTransactionRequest r;
    r.RelayFee = 5;
    base::Error err = DecodeRelayTransactionRequest(body, r);
    EXPECT_THAT(err.Message(), StartsWith("json: ")) << body.substr(0, 40);
    EXPECT_THAT(err.Message(), HasSubstr("too deep")) << body.substr(0, 40);
    EXPECT_EQ(r.RelayFee, 0);
  }
  // A value under a key that names no field is skipped up to the limit.
  const size_t inner = kMaxRelayRequestDepth - 1;  // below the request's own object
  EXPECT_EQ(
      MustDecode("{\"X\":" + std::string(inner, '[') + std::string(inner, ']') + ",\"RelayFee\":7}")
          .RelayFee,
      7);
  RelayTransactionRequest r;
  // One array more makes 33 levels with the object, which is an error even under a key that names
  // no field.
  EXPECT_TRUE(DecodeRelayTransactionRequest(
      "{\"X\":" + std::string(inner + 1, '[') + std::string(inner + 1, ']') + "}", r));
}

// Strings keep what JSON escapes stand for, and the encoder writes them back
// so that they read the same.
TEST(RelayRequestJson, EncodeDecodesToTheSameFields) {
  RelayTransactionRequest r;
  // Holds a quote, a backslash, a line break, a control byte without a short escape, and a letter
  // of two UTF-8 bytes.
  r.EncodedFunction = "0x\"\\\n\x01\xC3\xA9";
  r.ApprovalData = {0, 1, 2, 3, 254, 255};
  // 65 is not a multiple of 3, so the Base64 of this field ends in a fill character.
  r.Signature = eth::Bytes(65, 0xAB);
  r.From = Addr(kFrom);
  r.To = Addr(kTo);
  // This is -(2^128 + 1), so the sign and all digits must survive far beyond 64 bits.
  r.GasPrice = Big("-340282366920938463463374607431768211457");
  r.GasLimit = 1;
  r.RecipientNonce = Big("18446744073709551616");
  r.RelayMaxNonce = -1;
  r.RelayFee = 0;
  r.RelayHubAddress = Addr(kHub);
  std::string json = EncodeRelayTransactionRequest(r);
  RelayTransactionRequest back = MustDecode(json);
  // Equal texts also cover the fields that are not compared one by one below.
  EXPECT_EQ(EncodeRelayTransactionRequest(back), json);
  EXPECT_EQ(back.EncodedFunction, r.EncodedFunction);
  EXPECT_EQ(back.ApprovalData, r.ApprovalData);
  EXPECT_EQ(back.GasPrice, r.GasPrice);
  EXPECT_THAT(json,
              StartsWith(R"({"EncodedFunction":"0x\"\\\n\u0001é","ApprovalData":"AAECA/7/",)"));
}

}  // namespace
}  // namespace relay
