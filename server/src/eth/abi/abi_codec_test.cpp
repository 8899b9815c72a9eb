/*
 * Checks the ABI codec against byte layouts worked out by hand and against exact error texts. The
 * functions and events come from the relay hub's ABI file or from small ABIs written inline, and
 * expected data is put together word by word from hex, right-aligned for numbers and addresses,
 * left-aligned for byte strings. Round trips feed encoded arguments and logs back to the decoder.
 * The tables of bad input start from valid arguments, a valid encoding or a known event and spoil
 * one part, so that the message can be tied to that part. The parsed hub ABI is shared by the
 * tests and is read-only.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing/node_oracle.h"
#include "eth/abi/abi.h"
#include "eth/hex.h"
#include "eth/keccak.h"

namespace eth::abi {
namespace {

using ::testing::HasSubstr;

// Parses the hub's ABI on first use and keeps it for the whole run, so references to its functions
// and events stay valid across tests. The path starts from the source directory and does not
// depend on where the test binary is started.
const Abi& Hub() {
  static const Abi abi = [] {
    std::ifstream in(testutil::SourceDir() + "/contracts/abi/IRelayHub.abi.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto r = ParseAbi(ss.str());
    EXPECT_TRUE(r.ok()) << r.err.Message();
    return r.value();
  }();
  return abi;
}

// A missing name fails the test but does not stop it, since the fatal ASSERT macros need a
// function that returns void. The empty static Function gives the caller a valid reference to
// carry on with.
const Function& HubFunction(std::string_view name) {
  const Function* f = Hub().FindFunction(name);
  EXPECT_NE(f, nullptr) << name;
  static const Function none;
  return f ? *f : none;
}

// Works as HubFunction does: an unknown event is reported here, and the caller goes on with an
// empty Event that outlives the call.
const Event& HubEvent(std::string_view name) {
  const Event* e = Hub().FindEvent(name);
  EXPECT_NE(e, nullptr) << name;
  static const Event none;
  return e ? *e : none;
}

// One 32-byte word from hex digits, right-aligned.
std::string W(std::string_view digits) {
  // At most 64 digits may be passed: with more, the unsigned subtraction wraps and the string
  // constructor throws. W("140") is 61 zeros followed by 140, and W("") is a word of zeros.
  return std::string(64 - digits.size(), '0') + std::string(digits);
}
// One 32-byte word from hex digits, left-aligned.
std::string L(std::string_view digits) {
  // The same limit of 64 digits holds. The digits should come in pairs, because they stand for
  // whole bytes: L("abcdef") is the three bytes ab cd ef followed by 29 zero bytes.
  return std::string(digits) + std::string(64 - digits.size(), '0');
}

// Takes hex without a 0x prefix, which lets the words of W and L be joined by plain string
// addition before they are decoded.
Bytes Unhex(const std::string& digits) {
  auto b = DecodeHexNoPrefix(digits);
  EXPECT_TRUE(b.ok()) << digits;
  return b.value();
}

Address Addr(uint8_t fill) {
  std::array<uint8_t, 20> a;
  a.fill(fill);
  return Address(a);
}

// Builds a topic from raw digits, so a test can set bits that AddressTopic would leave at zero.
Hash TopicWord(const std::string& digits) {
  return Hash::RightAligned(Unhex(W(digits)));
}

// A url of 38 bytes: more than one word of tail.
constexpr std::string_view kLongUrl = "https://relay.example.org:8090/quenvar";

// Offsets count from the first head word, after the selector. Ten head words take 320 bytes, so
// encodedFunction starts at 0x140. Its length word and one content word take 64 bytes, which puts
// signature at 0x180. An empty value still takes a length word of 32 bytes, so approvalData starts
// at 0x1a0.
TEST(AbiEncode, CanRelayWithEmptySignatureAndApprovalDataKeepsBothAsDynamicArguments) {
  const Function& fn = HubFunction("canRelay");
  auto data = Pack(fn, {Addr(0x11), Addr(0x22), Addr(0x33), Bytes{0xde, 0xad, 0xbe, 0xef},
                        BigInt(10), BigInt(20), BigInt(30), BigInt(40), Bytes{}, Bytes{}});
  ASSERT_TRUE(data.ok()) << data.err.Message();
  std::string want = HexNoPrefix(fn.Selector()) +  //
                     W("1111111111111111111111111111111111111111") +
                     W("2222222222222222222222222222222222222222") +
                     W("3333333333333333333333333333333333333333") +
                     W("140") +  // encodedFunction after the 10 head words
                     W("a") + W("14") + W("1e") + W("28") + W("180") +  // signature
                     W("1a0") +                                         // approvalData
                     W("4") + L("deadbeef") +                           // encodedFunction's tail
                     W("0") +  // signature: length 0, no content words
                     W("0");   // approvalData: the same
  EXPECT_EQ(HexNoPrefix(data.value()), want);
}

TEST(AbiEncode, LongUrlTakesTwoTailWordsInRegisterRelayAndRelayAdded) {
  // The url's 38 bytes are 76 hex digits. Padding them to 128 digits fills two words, while the
  // length word still says 38, which is 0x26.
  std::string url_words = HexNoPrefix(AsBytes(kLongUrl));
  url_words += std::string(128 - url_words.size(), '0');

  // Two head words precede the tail, so the url's offset is 0x40.
  const Function& fn = HubFunction("registerRelay");
  auto call = Pack(fn, {BigInt(1000000000), std::string(kLongUrl)});
  ASSERT_TRUE(call.ok()) << call.err.Message();
  EXPECT_EQ(HexNoPrefix(call.value()),
            HexNoPrefix(fn.Selector()) + W("3b9aca00") + W("40") + W("26") + url_words);

  // The two addresses are indexed and go into topics, so they take no room in the data. Four head
  // words remain, and the url's offset is 4 * 32 = 0x80, counted from the start of the data and
  // not over all six fields.
  const Event& ev = HubEvent("RelayAdded");
  auto log = EncodeLog(ev, {Addr(0xaa), Addr(0xbb), BigInt(70),
                            BigInt(2) * boost::multiprecision::pow(BigInt(10), 18), BigInt(604800),
                            std::string(kLongUrl)});
  ASSERT_TRUE(log.ok()) << log.err.Message();
  // Fatal, because the lines below index the topics.
  ASSERT_EQ(log.value().topics.size(), 3u);
  EXPECT_EQ(log.value().topics[0], ev.Topic());
  EXPECT_EQ(log.value().topics[1], AddressTopic(Addr(0xaa)));
  EXPECT_EQ(log.value().topics[2], AddressTopic(Addr(0xbb)));
  EXPECT_EQ(HexNoPrefix(log.value().data),
            W("46") + W("1bc16d674ec80000") + W("93a80") + W("80") + W("26") + url_words);

  // Decoding has to merge both sources again: owner comes from a topic and url from the tail of
  // the data.
  auto back = DecodeLog(ev, log.value().topics, log.value().data);
  ASSERT_TRUE(back.ok()) << back.err.Message();
  EXPECT_EQ(back.value().Get<std::string>("url").value(), kLongUrl);
  EXPECT_EQ(back.value().Get<Address>("owner").value(), Addr(0xbb));
}

TEST(AbiEncode, AddressTopicIsRightAligned) {
  EXPECT_EQ(AddressTopic(Addr(0x5a)).Hex(),
            "0x0000000000000000000000005a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
}

// A function over every supported type, for round trips and error tables.
Function AllTypes() {
  // The outputs repeat the inputs name for name and type for type. That lets UnpackOutputs read
  // what EncodeArguments made from the inputs, so the two lists must be changed together.
  auto abi = ParseAbi(
      R"([{"name":"all","stateMutability":"view","inputs":[)"
      R"({"name":"who","type":"address"},{"name":"small","type":"uint8"},)"
      R"({"name":"big","type":"uint256"},{"name":"sel","type":"bytes4"},)"
      R"({"name":"blob","type":"bytes"},{"name":"text","type":"string"},)"
      R"({"name":"flag","type":"bool"},{"name":"word","type":"bytes32"},{"name":"mid","type":"uint40"}],)"
      R"("outputs":[)"
      R"({"name":"who","type":"address"},{"name":"small","type":"uint8"},)"
      R"({"name":"big","type":"uint256"},{"name":"sel","type":"bytes4"},)"
      R"({"name":"blob","type":"bytes"},{"name":"text","type":"string"},)"
      R"({"name":"flag","type":"bool"},{"name":"word","type":"bytes32"},{"name":"mid","type":"uint40"}]}])");
  EXPECT_TRUE(abi.ok()) << abi.err.Message();
  return abi.value().functions.at(0);
}

// Valid arguments in the order of AllTypes; the error tables replace entries by position. The
// blob's 33 bytes need two content words and the text's 6 bytes need one, and the offsets in
// RefusesMalformedWords depend on these sizes.
std::vector<Value> AllTypesArgs() {
  return {Addr(0x01),
          BigInt(255),
          BigInt(7),
          BytesN{{1, 2, 3, 4}},
          Bytes(33, 0xee),
          std::string("h\xc3\xa9llo"),
          true,
          BytesN{Bytes(32, 0x42)},
          BigInt(1) << 39};
}

// Covers the lowest and highest value of the integer types, and dynamic contents just below, at
// and just above a word: the blobs are 33, 0, 32 and 31 bytes long, the texts 6, 0, 31 and 64. A
// uint256 of 1 << 255 has only its top bit set, which would show up if the word were read as
// signed.
TEST(AbiEncode, RoundTripsEveryTypeAtItsBounds) {
  const Function fn = AllTypes();
  const BigInt max256 = (BigInt(1) << 256) - 1;
  std::vector<std::vector<Value>> sets = {
      AllTypesArgs(),
      {Address{}, BigInt(0), BigInt(0), BytesN{{0, 0, 0, 0}}, Bytes{}, std::string{}, false,
       BytesN{Bytes(32, 0)}, BigInt(0)},
      {Addr(0xff), BigInt(255), max256, BytesN{{0xff, 0xff, 0xff, 0xff}}, Bytes(32, 1),
       std::string(31, 'x'), true, BytesN{Bytes(32, 0xff)}, (BigInt(1) << 40) - 1},
      {Addr(0x10), BigInt(1), BigInt(1) << 255, BytesN{{9, 8, 7, 6}}, Bytes(31, 2),
       std::string(64, 'y'), false, BytesN{Bytes(32, 0x80)}, BigInt(1)},
  };
  for (size_t i = 0; i < sets.size(); ++i) {
    auto enc = EncodeArguments(fn.inputs, sets[i]);
    ASSERT_TRUE(enc.ok()) << i << ": " << enc.err.Message();
    // Tails are padded to whole words, so even a blob of 31 or 33 bytes leaves a total that
    // divides by 32.
    EXPECT_EQ(enc.value().size() % 32, 0u);
    auto out = UnpackOutputs(fn, enc.value());
    ASSERT_TRUE(out.ok()) << i << ": " << out.err.Message();
    EXPECT_EQ(out.value().values, sets[i]) << i;
    EXPECT_EQ(out.value().names[4], "blob");

    // The same values go once more through the call path, where Pack puts the selector in front
    // and UnpackCall has to check it and strip it.
    auto call = Pack(fn, sets[i]);
    ASSERT_TRUE(call.ok());
    auto args = UnpackCall(fn, call.value());
    ASSERT_TRUE(args.ok()) << args.err.Message();
    EXPECT_EQ(args.value().values, sets[i]) << i;
  }
}

// One argument at a time is replaced in an otherwise valid list, so the index and name in the
// message must be those of the changed one. Limits are tried at the first value beyond them: 256
// for uint8, 1 << 40 for uint40, 1 << 256 for uint256. A value of the wrong alternative is refused
// even where its content would fit, such as four plain bytes for bytes4 or the text 7 for uint256.
TEST(AbiEncode, RefusesValuesThatDoNotFitNamingTheArgument) {
  const Function fn = AllTypes();
  struct Case {
    size_t index;
    Value value;
    const char* want;
  } cases[] = {
      {0, BytesN{Bytes(20, 1)}, "argument 0 \"who\": want an address for address, got fixed bytes"},
      {1, BigInt(256), "argument 1 \"small\": value 256 does not fit in uint8"},
      {1, BigInt(-1), "argument 1 \"small\": negative value -1 for uint8"},
      {1, true, "argument 1 \"small\": want an integer for uint8, got bool"},
      {2, BigInt(1) << 256,
       "argument 2 \"big\": value "
       "115792089237316195423570985008687907853269984665640564039457584007913129639936 does not "
       "fit in uint256"},
      {2, BigInt(-5), "argument 2 \"big\": negative value -5 for uint256"},
      {2, std::string("7"), "argument 2 \"big\": want an integer for uint256, got string"},
      {3, BytesN{{1, 2, 3}}, "argument 3 \"sel\": 3 bytes for bytes4"},
      {3, BytesN{{1, 2, 3, 4, 5}}, "argument 3 \"sel\": 5 bytes for bytes4"},
      {3, Bytes{1, 2, 3, 4}, "argument 3 \"sel\": want fixed bytes for bytes4, got bytes"},
      {4, std::string("x"), "argument 4 \"blob\": want bytes for bytes, got string"},
      {5, Bytes{}, "argument 5 \"text\": want a string for string, got bytes"},
      {6, BigInt(1), "argument 6 \"flag\": want a bool for bool, got integer"},
      {7, BytesN{Bytes(31, 0)}, "argument 7 \"word\": 31 bytes for bytes32"},
      {8, BigInt(1) << 40, "argument 8 \"mid\": value 1099511627776 does not fit in uint40"},
  };
  for (const auto& c : cases) {
    auto args = AllTypesArgs();
    args[c.index] = c.value;
    auto enc = Pack(fn, args);
    ASSERT_FALSE(enc.ok()) << c.want;
    EXPECT_EQ(enc.err.Message(), std::string("abi: all: ") + c.want);
  }
  // A wrong count is reported before any single argument. Pack names the function in its message;
  // EncodeArguments knows only the parameter list, so its text has no name.
  auto args = AllTypesArgs();
  args.pop_back();
  EXPECT_EQ(Pack(fn, args).err.Message(), "abi: all: wrong number of arguments: got 8, want 9");
  EXPECT_EQ(EncodeArguments(fn.inputs, {}).err.Message(),
            "abi: wrong number of arguments: got 0, want 9");
  // Logs report a field where calls report an argument, with positions counted from the event's
  // first input.
  EXPECT_THAT(EncodeLog(HubEvent("Unstaked"), {Addr(1), BigInt(-1)}).err.Message(),
              HasSubstr("abi: Unstaked: field 1 \"stake\": negative value -1"));
  EXPECT_THAT(EncodeLog(HubEvent("Unstaked"), {BigInt(1), BigInt(1)}).err.Message(),
              HasSubstr("field 0 \"relay\": want an address"));
}

// The word is 10^18, a value that fits in 64 bits but is still returned as a BigInt, since the
// alternative follows the ABI type and not the size of the number.
TEST(AbiDecode, SingleUnnamedOutputIsOneNumber) {
  for (const char* name : {"balanceOf", "requiredGas", "maxPossibleCharge", "getNonce"}) {
    const Function& fn = HubFunction(name);
    auto out = UnpackOutputs(fn, Unhex(W("de0b6b3a7640000")));
    ASSERT_TRUE(out.ok()) << name << ": " << out.err.Message();
    ASSERT_EQ(out.value().size(), 1u);
    EXPECT_EQ(std::get<BigInt>(out.value().values[0]), BigInt("1000000000000000000"));
    EXPECT_EQ(out.value().Get<BigInt>("").value(), BigInt("1000000000000000000"));
  }
}

// The five words are the static outputs of getRelay in order, for example 0x93a80 = 604800 for
// unstakeDelay. Get looks a value up by its ABI name and then converts it to the C++ type asked
// for.
TEST(AbiDecode, GetRelayAndCanRelayResultsByName) {
  Bytes data = Unhex(W("de0b6b3a7640000") + W("93a80") + W("0") +
                     W("00112233445566778899aabbccddeeff00112233") + W("2"));
  auto out = UnpackOutputs(HubFunction("getRelay"), data);
  ASSERT_TRUE(out.ok()) << out.err.Message();
  EXPECT_EQ(out.value().Get<BigInt>("totalStake").value(), BigInt("1000000000000000000"));
  EXPECT_EQ(out.value().Get<uint64_t>("unstakeDelay").value(), 604800u);
  EXPECT_EQ(out.value().Get<BigInt>("unstakeTime").value(), 0);
  EXPECT_EQ(out.value().Get<Address>("owner").value().Hex(),
            "0x00112233445566778899aabbccddeeff00112233");
  EXPECT_EQ(out.value().Get<uint8_t>("state").value(), 2);
  // The number 2 is not turned into a bool: the stored alternative must match, and the error adds
  // the name of the value that was asked for.
  EXPECT_EQ(out.value().Get<bool>("state").err.Message(),
            "abi: value is integer, want bool (value \"state\")");
  // Names must match in full; stake does not find totalStake.
  EXPECT_EQ(out.value().Get<BigInt>("stake").err.Message(), "abi: no value named \"stake\"");

  // Trailing bytes after the last value are ignored.
  data.resize(data.size() + 32, 0);
  EXPECT_TRUE(UnpackOutputs(HubFunction("getRelay"), data).ok());

  // The status is 0xb = 11. The bytes start at offset 0x40, right after the two head words, with
  // length 3, and the 29 padding bytes must not reach the result.
  auto can = UnpackOutputs(HubFunction("canRelay"), Unhex(W("b") + W("40") + W("3") + L("abcdef")));
  ASSERT_TRUE(can.ok()) << can.err.Message();
  EXPECT_EQ(can.value().Get<BigInt>("status").value(), 11);
  EXPECT_EQ(can.value().Get<Bytes>("recipientContext").value(), (Bytes{0xab, 0xcd, 0xef}));
}

// Reading is looser than encoding in one place: 20 fixed bytes convert to an Address here, while
// Pack refuses them for an address argument. Bytes of variable length do not become a Hash, even
// when there are exactly 32 of them.
TEST(AbiDecode, TypedAccessConvertsOrRefuses) {
  EXPECT_EQ(ValueAs<FixedBytes<4>>(BytesN{{1, 2, 3, 4}}).value().Hex(), "0x01020304");
  EXPECT_EQ(ValueAs<FixedBytes<4>>(BytesN{{1, 2, 3}}).err.Message(),
            "abi: value has 3 bytes, want 4");
  EXPECT_EQ(ValueAs<Hash>(Bytes(32, 0)).err.Message(), "abi: value is bytes, want fixed bytes");
  EXPECT_EQ(ValueAs<uint8_t>(BigInt(256)).err.Message(), "abi: value 256 does not fit in 8 bits");
  EXPECT_EQ(ValueAs<uint64_t>(BigInt(-1)).err.Message(), "abi: value -1 does not fit in 64 bits");
  EXPECT_EQ(ValueAs<Address>(BytesN{Bytes(20, 7)}).value(), Addr(7));
  EXPECT_EQ(ValueAs<std::string>(Value(std::string("x"))).value(), "x");
  // Plain literals land in the alternative their ABI type wants.
  EXPECT_TRUE(std::holds_alternative<std::string>(Value("url")));
  // Encoding refuses a bool for an integer type and an integer for a bool, so a literal that
  // landed in the wrong alternative would make an otherwise correct Pack call fail.
  EXPECT_TRUE(std::holds_alternative<BigInt>(Value(5)));
  EXPECT_TRUE(std::holds_alternative<BigInt>(Value(uint64_t{5})));
  EXPECT_TRUE(std::holds_alternative<bool>(Value(true)));
}

// Output must be non-empty and a whole number of words before any value is read. The message shows
// the data twice, as raw characters and as a list of decimal bytes.
TEST(AbiDecode, EmptyAndMisalignedOutputFailWithTheirTexts) {
  const Function& fn = HubFunction("balanceOf");
  EXPECT_EQ(UnpackOutputs(fn, Bytes{}).err.Message(), "abi: unmarshalling empty output");
  // The explicit length 3 is needed because the text starts with a zero byte, which would
  // otherwise end the string at once.
  EXPECT_EQ(
      UnpackOutputs(fn, Bytes{0, 1, 2}).err.Message(),
      "abi: improperly formatted output: " + std::string("\0\1\2", 3) + " - Bytes: [[0 1 2]]");
  EXPECT_EQ(UnpackOutputs(fn, ToBytes("abc")).err.Message(),
            "abi: improperly formatted output: abc - Bytes: [[97 98 99]]");
  // One full word and one byte more: the word alone would decode as a balance, but 33 is not a
  // multiple of 32, so the whole output is refused.
  Bytes b33(33, 0);
  b33[32] = 255;
  std::string decimal;
  for (int i = 0; i < 32; ++i) decimal += "0 ";
  std::string want = "abi: improperly formatted output: " + std::string(32, '\0') + "\xff" +
                     " - Bytes: [[" + decimal + "255]]";
  EXPECT_EQ(UnpackOutputs(fn, b33).err.Message(), want);
  // A function without outputs has nothing to decode.
  EXPECT_TRUE(UnpackOutputs(HubFunction("withdraw"), Bytes{}).ok());
}

// Spoils one word of a valid encoding and expects the decoder to name the output and the reason.
// Padding is tried at both ends: for the address, the topmost byte and then the lowest of the 12
// that must be zero; for bytes4, the fifth byte and then the last digit of the word.
TEST(AbiDecode, RefusesMalformedWords) {
  const Function fn = AllTypes();
  auto good = EncodeArguments(fn.inputs, AllTypesArgs());
  ASSERT_TRUE(good.ok());
  const std::string hex = HexNoPrefix(good.value());
  // The untouched encoding must decode, or the failures below would prove nothing about the
  // replaced word.
  ASSERT_TRUE(UnpackOutputs(fn, good.value()).ok());
  // Word i of the encoding replaced by the given word. After the 9 head words
  // the blob's tail starts at word 9 (offset 288: its length, 33, then two
  // content words), the text's at word 12 (its length, then one word): the
  // data is 14 words (448 bytes) long.
  struct Case {
    size_t word;
    std::string value;
    const char* want;
  } cases[] = {
      {0, "01" + W("01").substr(2), "output 0 \"who\" (address): the upper 12 bytes"},
      {0, "000000000000000000000001" + std::string(40, '0'), "the upper 12 bytes"},
      {1, W("100"), "output 1 \"small\" (uint8): the value does not fit in uint8"},
      {1, "80" + W("").substr(2), "the value does not fit in uint8"},
      {8, W("10000000000"), "output 8 \"mid\" (uint40): the value does not fit in uint40"},
      {3, L("0102030405"), "output 3 \"sel\" (bytes4): the bytes after the first 4 are not zero"},
      {3, L("01020304").substr(0, 63) + "1", "the bytes after the first 4 are not zero"},
      {6, W("2"), "output 6 \"flag\" (bool): a bool word is neither 0 nor 1"},
      {6, "01" + W("01").substr(2), "a bool word is neither 0 nor 1"},
      {4, W("10000000000000000"), "output 4 \"blob\" (bytes): the offset is wider than 64 bits"},
      {4, std::string(64, 'f'), "the offset is wider than 64 bits"},
      {4, W("ffffffffffffffff"), "the offset 18446744073709551615 points outside the 448 bytes"},
      {4, W("1c0"), "the offset 448 points outside"},
      {4, W("1a1"), "the offset 417 points outside"},
      {9, W("10000000000000000"), "output 4 \"blob\" (bytes): the length is wider than 64 bits"},
      {9, W("ffffffffffffffff"), "the length 18446744073709551615 at offset 288 runs past"},
      {9, W("81"), "the length 129 at offset 288 runs past the 448 bytes of data"},
      {12, W("10000000000000000"), "output 5 \"text\" (string): the length is wider"},
  };
  for (const auto& c : cases) {
    std::string h = hex;
    // A replacement of any other length would shift the words after it and test something else.
    ASSERT_EQ(c.value.size(), 64u) << c.want;
    // A word is 64 hex digits, so word i starts at digit 64 * i. The limits follow from the 448
    // bytes: a length word at offset 417 would end at 449, and the blob's content starts at 320,
    // leaving room for 128 bytes but not 129. With a length of 2^64 - 1, a sum of start and length
    // wraps to 319 in 64 bits, so a plain comparison of that sum would let it pass.
    h.replace(64 * c.word, 64, c.value);
    auto out = UnpackOutputs(fn, Unhex(h));
    ASSERT_FALSE(out.ok()) << c.want;
    EXPECT_THAT(out.err.Message(), HasSubstr(c.want));
    EXPECT_TRUE(out.err.Message().starts_with("abi: all: output ")) << out.err.Message();
  }

  // The last content may end at the end of the data without its padding.
  std::string h = hex;
  // 0x80 is 128, exactly the distance from 320 to 448. The blob then covers its own two content
  // words and both words of the text, so overlapping tails are accepted.
  h.replace(64 * 9, 64, W("80"));  // the blob runs to the end of the data
  auto to_end = UnpackOutputs(fn, Unhex(h));
  ASSERT_TRUE(to_end.ok()) << to_end.err.Message();
  EXPECT_EQ(std::get<Bytes>(to_end.value().values[4]).size(), 128u);

  // Data shorter than the head words.
  auto short_head = UnpackOutputs(HubFunction("getRelay"), Unhex(W("1") + W("2")));
  EXPECT_EQ(short_head.err.Message(),
            "abi: getRelay: output 2 \"unstakeTime\" (uint256): 64 bytes of data end before its "
            "head word");
}

TEST(AbiDecode, CallDataNeedsTheSelector) {
  const Function& fn = HubFunction("getNonce");
  auto call = Pack(fn, {Addr(3)});
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(UnpackCall(fn, call.value()).value().Get<Address>("from").value(), Addr(3));
  // Flips one bit of the selector and leaves the argument intact, so only the comparison of the
  // selector can fail.
  call.value()[0] ^= 1;
  EXPECT_THAT(
      UnpackCall(fn, call.value()).err.Message(),
      HasSubstr("does not start with the selector " + fn.Selector().Hex() + " of getNonce"));
  // Data shorter than the four selector bytes must give an error and not be read past its end.
  EXPECT_FALSE(UnpackCall(fn, Bytes{1, 2}).ok());
}

// The three addresses come from topics 1 to 3, and the three data words hold the rest;
// 0x2386f26fc10000 is 10^16. Names and values come back in the order EncodeLog takes them, so
// encoding the result again must give the same topics and data.
TEST(AbiLog, DecodesIndexedFieldsFromTopicsAndTheRestFromData) {
  const Event& ev = HubEvent("TransactionRelayed");
  std::vector<Hash> topics = {ev.Topic(), AddressTopic(Addr(1)), AddressTopic(Addr(2)),
                              AddressTopic(Addr(3))};
  Bytes data = Unhex(L("a9059cbb") + W("1") + W("2386f26fc10000"));
  auto out = DecodeLog(ev, topics, data);
  ASSERT_TRUE(out.ok()) << out.err.Message();
  EXPECT_EQ(out.value().names,
            (std::vector<std::string>{"relay", "from", "to", "selector", "status", "charge"}));
  EXPECT_EQ(out.value().values,
            (std::vector<Value>{Addr(1), Addr(2), Addr(3), BytesN{{0xa9, 0x05, 0x9c, 0xbb}},
                                BigInt(1), BigInt("10000000000000000")}));
  auto again = EncodeLog(ev, out.value().values);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().topics, topics);
  EXPECT_EQ(again.value().data, data);

  // Empty data leaves the non-indexed fields at zero.
  auto bare = DecodeLog(ev, topics, Bytes{});
  ASSERT_TRUE(bare.ok()) << bare.err.Message();
  EXPECT_EQ(bare.value().values, (std::vector<Value>{Addr(1), Addr(2), Addr(3),
                                                     BytesN{{0, 0, 0, 0}}, BigInt(0), BigInt(0)}));
}

// RelayRemoved needs exactly two topics, the event's own and the relay. The count is checked even
// when the data is empty too, so the rule that empty data means zeros does not hide missing
// topics. The bad address topic has 41 digits, which sets the lowest bit above the 20 address
// bytes.
TEST(AbiLog, RefusesLogsThatDoNotMatchTheEvent) {
  const Event& ev = HubEvent("RelayRemoved");  // relay indexed, unstakeTime
  const Hash relay = AddressTopic(Addr(9));
  const Bytes data = Unhex(W("5f5e100"));
  struct Case {
    std::vector<Hash> topics;
    Bytes data;
    std::string want;
  } cases[] = {
      {{}, data, "topic/field count mismatch"},
      {{ev.Topic()}, data, "topic/field count mismatch"},
      {{ev.Topic(), relay, relay}, data, "topic/field count mismatch"},
      {{}, {}, "topic/field count mismatch"},
      {{HubEvent("Unstaked").Topic(), relay},
       data,
       "abi: log topic 0 " + HubEvent("Unstaked").Topic().Hex() +
           " is not the topic of RelayRemoved(address,uint256)"},
      {{ev.Topic(), TopicWord("1" + std::string(40, '0'))},
       data,
       "abi: RelayRemoved: field 0 \"relay\" (address) in topic 1: the upper 12 bytes of an "
       "address word are not zero"},
      {{ev.Topic(), relay}, Bytes{1}, "abi: improperly formatted output: \x01 - Bytes: [[1]]"},
      {{ev.Topic(), relay}, Unhex(W("1") + "00"), "abi: improperly formatted output: "},
  };
  for (const auto& c : cases) {
    auto out = DecodeLog(ev, c.topics, c.data);
    ASSERT_FALSE(out.ok()) << c.want;
    // An expected text that ends in a colon and a space is only a prefix, since the dump of the 33
    // bytes follows it. The others must match in full.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(out.err.Message().starts_with(c.want)) << out.err.Message();
    } else {
      EXPECT_EQ(out.err.Message(), c.want);
    }
  }
  // The same event, relay and data are accepted when nothing is spoiled; 0x5f5e100 is 100000000.
  auto ok = DecodeLog(ev, std::vector<Hash>{ev.Topic(), relay}, data);
  ASSERT_TRUE(ok.ok()) << ok.err.Message();
  EXPECT_EQ(ok.value().Get<BigInt>("unstakeTime").value(), 100000000);
}

// An anonymous event has no topic 0, so its one indexed field is the first topic. A string does
// not fit in a topic and is stored as its Keccak-256 hash; decoding can return only that hash,
// never the text.
TEST(AbiLog, AnonymousEventsAndIndexedDynamicFields) {
  auto abi = ParseAbi(
      R"([{"type":"event","name":"Note","anonymous":true,"inputs":[)"
      R"({"name":"tag","type":"string","indexed":true},{"name":"n","type":"uint8","indexed":false}]}])");
  ASSERT_TRUE(abi.ok()) << abi.err.Message();
  // Refers into the local abi, which has to stay alive until the end of the test.
  const Event& ev = abi.value().events[0];
  auto log = EncodeLog(ev, {std::string("hello"), BigInt(3)});
  ASSERT_TRUE(log.ok()) << log.err.Message();
  ASSERT_EQ(log.value().topics.size(), 1u);  // no topic 0
  EXPECT_EQ(log.value().topics[0], Keccak256(std::string_view("hello")));
  auto out = DecodeLog(ev, log.value().topics, log.value().data);
  ASSERT_TRUE(out.ok()) << out.err.Message();
  EXPECT_EQ(out.value().Get<Hash>("tag").value(), Keccak256(std::string_view("hello")));
  EXPECT_EQ(out.value().Get<uint8_t>("n").value(), 3);
  // Without the event's own topic, the count must still equal the number of indexed fields, here
  // one.
  EXPECT_EQ(DecodeLog(ev, std::vector<Hash>{}, log.value().data).err.Message(),
            "topic/field count mismatch");
}

}  // namespace
}  // namespace eth::abi
