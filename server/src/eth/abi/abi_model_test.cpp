/*
 * Checks how type names and JSON ABI text become the model, and which input is refused. Type names
 * go straight to ParseType; whole ABIs go through ParseAbi, after which lookups, signatures,
 * selectors and topics are compared with literals. One test reads the hub's ABI from the source
 * tree and pins its byte size and the order of its entries, so an edit to that JSON must be
 * matched here. The other tests carry their input inline. Error tests look for pieces of messages,
 * which makes that wording part of the tested behaviour.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing/node_oracle.h"
#include "eth/abi/abi.h"

namespace eth::abi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// If the stream cannot be opened the result is an empty string, not an error; the size assertion
// in the hub test is what catches that.
std::string HubAbiText() {
  std::ifstream in(testutil::SourceDir() + "/contracts/abi/IRelayHub.abi.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The bare "uint" is the one row whose canonical name differs from its input: it must equal
// Uint(256) and print as "uint256", since signatures are built from canonical names.
TEST(AbiType, ParsesSupportedTypesToCanonicalNames) {
  struct Case {
    const char* in;
    Type want;
    const char* canonical;
  } cases[] = {
      {"address", Type::Address(), "address"},
      {"bool", Type::Bool(), "bool"},
      {"uint8", Type::Uint(8), "uint8"},
      {"uint16", Type::Uint(16), "uint16"},
      {"uint256", Type::Uint(256), "uint256"},
      {"uint", Type::Uint(256), "uint256"},
      {"bytes1", Type::FixedBytes(1), "bytes1"},
      {"bytes4", Type::FixedBytes(4), "bytes4"},
      {"bytes32", Type::FixedBytes(32), "bytes32"},
      {"bytes", Type::Bytes(), "bytes"},
      {"string", Type::String(), "string"},
  };
  for (const auto& c : cases) {
    // ASSERT stops the test before value() is used on a failed result, and prints the parser's own
    // message.
    auto t = ParseType(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.err.Message();
    EXPECT_EQ(t.value(), c.want) << c.in;
    EXPECT_EQ(t.value().Canonical(), c.canonical);
  }
  // Runs through all 32 widths, 8, 16 and so on to 256, and shows that size counts bits for a
  // uint.
  for (size_t bits = 8; bits <= 256; bits += 8) {
    auto t = ParseType("uint" + std::to_string(bits));
    ASSERT_TRUE(t.ok()) << bits;
    EXPECT_EQ(t.value().size, bits);
  }
}

// Each row pairs an input with the reason it must be given. "tuple[]" expects the array reason, so
// that check has to win over the tuple one. "uint264" is a multiple of 8 but above 256, and gets
// the same message as "uint7". "uint08" and "bytes04" would be in range as numbers and fail for
// the leading zero, while "uint256 " shows that spaces are not trimmed.
TEST(AbiType, RejectsUnsupportedTypes) {
  struct Case {
    const char* in;
    const char* why;
  } cases[] = {
      {"uint256[]", "arrays"},      {"address[2]", "arrays"},
      {"tuple", "tuples"},          {"tuple[]", "arrays"},
      {"(uint256,bool)", "tuples"}, {"uint7", "multiple of 8"},
      {"uint0", "multiple of 8"},   {"uint264", "multiple of 8"},
      {"uint08", "multiple of 8"},  {"uint256 ", "multiple of 8"},
      {"uintx", "multiple of 8"},   {"bytes0", "from 1 to 32"},
      {"bytes33", "from 1 to 32"},  {"bytes04", "from 1 to 32"},
      {"int256", "only address"},   {"fixed128x18", "only address"},
      {"function", "only address"}, {"Address", "only address"},
      {"", "only address"},
  };
  for (const auto& c : cases) {
    auto t = ParseType(c.in);
    ASSERT_FALSE(t.ok()) << c.in;
    // Both the general wording and the particular reason must appear, so a row cannot pass by
    // being refused on other grounds.
    EXPECT_THAT(t.err.Message(), HasSubstr("unsupported type")) << c.in;
    EXPECT_THAT(t.err.Message(), HasSubstr(c.why)) << c.in;
  }
}

TEST(AbiModel, HubAbiHasNineEventsThenFifteenFunctions) {
  std::string text = HubAbiText();
  // Checked before parsing, so that an absent or edited ABI fails here with a plain size
  // difference and not in one of the many comparisons below.
  ASSERT_EQ(text.size(), 5974u);
  auto abi = ParseAbi(text);
  ASSERT_TRUE(abi.ok()) << abi.err.Message();
  const Abi& a = abi.value();
  ASSERT_EQ(a.order.size(), 24u);
  // The events come first, so entry i is event i below 9 and function i - 9 from there on: entry 9
  // is function 0 and entry 23 is function 14.
  for (size_t i = 0; i < a.order.size(); ++i) {
    EXPECT_EQ(a.order[i].is_event, i < 9) << i;
    EXPECT_EQ(a.order[i].index, i < 9 ? i : i - 9) << i;
  }
  std::vector<std::string> events, functions;
  for (const auto& e : a.events) events.push_back(e.name);
  for (const auto& f : a.functions) functions.push_back(f.name);
  // ElementsAre compares count and order as well as names, so these lists hold the sequence of the
  // JSON.
  EXPECT_THAT(events,
              ElementsAre("Staked", "RelayAdded", "RelayRemoved", "Unstaked", "Deposited",
                          "Withdrawn", "CanRelayFailed", "TransactionRelayed", "Penalized"));
  EXPECT_THAT(functions,
              ElementsAre("stake", "registerRelay", "removeRelayByOwner", "unstake", "getRelay",
                          "depositFor", "balanceOf", "withdraw", "canRelay", "relayCall",
                          "requiredGas", "maxPossibleCharge", "penalizeRepeatedNonce",
                          "penalizeIllegalTransaction", "getNonce"));

  const Function* can_relay = a.FindFunction("canRelay");
  ASSERT_NE(can_relay, nullptr);
  // A signature has the input types only, without parameter names, outputs or spaces; its hash
  // depends on this exact text.
  EXPECT_EQ(can_relay->Signature(),
            "canRelay(address,address,address,bytes,uint256,uint256,uint256,uint256,bytes,bytes)");
  EXPECT_EQ(can_relay->mutability, Mutability::kView);
  EXPECT_TRUE(can_relay->constant);
  EXPECT_FALSE(can_relay->payable);
  // Params compare by name and type together, so a renamed output would fail as well as a retyped
  // one.
  EXPECT_EQ(can_relay->outputs,
            (Params{{"status", Type::Uint(256)}, {"recipientContext", Type::Bytes()}}));

  const Function* balance_of = a.FindFunction("balanceOf");
  ASSERT_NE(balance_of, nullptr);
  // An unnamed output is kept with the name "" and not dropped or given a made-up name.
  EXPECT_EQ(balance_of->outputs, (Params{{"", Type::Uint(256)}}));

  const Function* get_relay = a.FindFunction("getRelay");
  ASSERT_NE(get_relay, nullptr);
  EXPECT_EQ(get_relay->outputs, (Params{{"totalStake", Type::Uint(256)},
                                        {"unstakeDelay", Type::Uint(256)},
                                        {"unstakeTime", Type::Uint(256)},
                                        {"owner", Type::Address()},
                                        {"state", Type::Uint(8)}}));

  const Function* stake = a.FindFunction("stake");
  ASSERT_NE(stake, nullptr);
  // A payable function must have payable set and constant clear, the reverse of canRelay above.
  EXPECT_EQ(stake->mutability, Mutability::kPayable);
  EXPECT_TRUE(stake->payable);
  EXPECT_FALSE(stake->constant);
  EXPECT_EQ(a.FindFunction("registerRelay")->mutability, Mutability::kNonpayable);
  EXPECT_EQ(a.FindFunction("registerRelay")->Signature(), "registerRelay(uint256,string)");

  const Event* relayed = a.FindEvent("TransactionRelayed");
  ASSERT_NE(relayed, nullptr);
  // All six fields are in the signature whether indexed or not, while IndexedCount takes in just
  // the three that travel in topics.
  EXPECT_EQ(relayed->Signature(),
            "TransactionRelayed(address,address,address,bytes4,uint8,uint256)");
  EXPECT_EQ(relayed->IndexedCount(), 3u);
  EXPECT_FALSE(relayed->anonymous);
  EXPECT_EQ(a.FindEvent("RelayAdded")->IndexedCount(), 2u);
  EXPECT_EQ(a.FindEvent("nope"), nullptr);
  EXPECT_EQ(a.FindFunction("Staked"), nullptr);  // events and functions are apart
}

TEST(AbiModel, SelectorsAndTopicsComeFromTheSignature) {
  // The published ERC-20 selector and Transfer topic.
  auto abi = ParseAbi(
      R"([{"type":"function","name":"transfer","inputs":[{"name":"to","type":"address"},)"
      R"({"name":"v","type":"uint"}],"outputs":[{"name":"","type":"bool"}]},)"
      R"({"type":"event","name":"Transfer","inputs":[{"name":"from","type":"address","indexed":true},)"
      R"({"name":"to","type":"address","indexed":true},{"name":"value","type":"uint256"}]}])");
  ASSERT_TRUE(abi.ok()) << abi.err.Message();
  // The second input is declared "uint" in the JSON, yet the signature must say "uint256". Hashing
  // the short form would give another selector and the comparison below would fail.
  EXPECT_EQ(abi.value().functions[0].Signature(), "transfer(address,uint256)");
  // The selector is the first 4 bytes of the Keccak-256 hash of the signature; the event topic is
  // the full 32 bytes.
  EXPECT_EQ(abi.value().functions[0].Selector().Hex(), "0xa9059cbb");
  EXPECT_EQ(abi.value().events[0].Topic().Hex(),
            "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef");
}

// "a" and "b" have only an older key, "c" has none and "d" has only stateMutability, which covers
// each branch that picks a mutability. The constructor, fallback, receive and error entries are
// there to be skipped.
TEST(AbiModel, DerivesMutabilityFromOlderKeys) {
  auto abi =
      ParseAbi(R"([{"name":"a","constant":true},{"name":"b","payable":true},{"name":"c"},)"
               R"({"type":"function","name":"d","stateMutability":"pure"},)"
               R"({"type":"constructor","inputs":[]},{"type":"fallback"},{"type":"receive"},)"
               R"({"type":"error","name":"E","inputs":[{"name":"x","type":"int8[]"}]},)"
               R"({"type":"event","name":"Anon","anonymous":true,"inputs":[]}])");
  // Success also shows that the error entry's inputs are not read, because its "int8[]" would be
  // refused by ParseType.
  ASSERT_TRUE(abi.ok()) << abi.err.Message();
  const auto& f = abi.value().functions;
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].mutability, Mutability::kView);
  EXPECT_TRUE(f[0].constant);
  EXPECT_EQ(f[1].mutability, Mutability::kPayable);
  EXPECT_EQ(f[2].mutability, Mutability::kNonpayable);
  EXPECT_EQ(f[3].mutability, Mutability::kPure);
  EXPECT_TRUE(f[3].constant);
  // "c" has neither list in the JSON, and absent lists must come out empty, not as an error.
  EXPECT_TRUE(f[2].inputs.empty());
  EXPECT_TRUE(f[2].outputs.empty());
  ASSERT_EQ(abi.value().events.size(), 1u);
  EXPECT_TRUE(abi.value().events[0].anonymous);
  // Four functions and one event make 5; the four skipped entries leave no trace in the order.
  EXPECT_EQ(abi.value().order.size(), 5u);
}

// The rows go from broken JSON through wrong shapes to bad values inside an entry. Rows without a
// "type" are read as functions, which is why one of them expects "function entry 0". In the
// overloaded function row the two inputs differ, so it is the name alone that is refused.
TEST(AbiModel, RejectsMalformedAbis) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"", "invalid JSON"},
      {"[", "invalid JSON"},
      {"[{}] x", "invalid JSON"},
      {"[{\"name\":\"a\",},]", "invalid JSON"},
      {"{}", "not a JSON array"},
      {"[1]", "entry 0 is not an object"},
      {R"([{"type":"function"}])", "missing \"name\""},
      {R"([{"type":"function","name":""}])", "missing \"name\""},
      {R"([{"type":"function","name":7}])", "\"name\" is not a string"},
      {R"([{"type":"method","name":"a"}])", "entry 0 \"a\" has unknown type \"method\""},
      {R"([{"type":7,"name":"a"}])", "\"type\" is not a string"},
      {R"([{"name":"a","inputs":{}}])", "\"inputs\" is not an array"},
      {R"([{"name":"a","inputs":[1]}])", "input 0: not an object"},
      {R"([{"name":"a","inputs":[{"name":"x"}]}])", "input 0: missing \"type\""},
      {R"([{"name":"a","inputs":[{"name":"x","type":"uint256[]"}]}])",
       "function entry 0 \"a\": input 0: unsupported type \"uint256[]\": arrays"},
      {R"([{"name":"a","outputs":[{"name":"","type":"uint256"},{"type":"tuple","components":[]}]}])",
       "output 1: unsupported type \"tuple\""},
      {R"([{"name":"a","inputs":[{"name":"x","type":"uint7"}]}])", "unsupported type \"uint7\""},
      {R"([{"name":"a","stateMutability":"constant"}])", "unknown stateMutability"},
      {R"([{"name":"a","stateMutability":"view","constant":false}])",
       "\"constant\" contradicts stateMutability \"view\""},
      {R"([{"name":"a","stateMutability":"nonpayable","payable":true}])",
       "\"payable\" contradicts"},
      {R"([{"name":"a","constant":"yes"}])", "\"constant\" is not a boolean"},
      {R"([{"name":"a"},{"name":"a","inputs":[{"type":"bool"}]}])",
       "overloaded function \"a\" is not supported"},
      {R"([{"type":"event","name":"E"},{"type":"event","name":"E"}])", "overloaded event \"E\""},
      {R"([{"type":"event","name":"E","inputs":[{"name":"x","type":"bool","indexed":1}]}])",
       "event entry 0 \"E\": input 0: key \"indexed\" is not a boolean"},
      {R"([{"type":"event","name":"E","anonymous":null}])", "\"anonymous\" is not a boolean"},
  };
  for (const auto& c : cases) {
    auto abi = ParseAbi(c.json);
    ASSERT_FALSE(abi.ok()) << c.json;
    EXPECT_THAT(abi.err.Message(), HasSubstr(c.want)) << c.json;
    // HasSubstr would accept the wanted text anywhere, so the prefix is checked apart. The
    // "uint256[]" row covers the other half: its text runs from "input 0: " straight into
    // "unsupported type", with no second prefix between.
    EXPECT_TRUE(abi.err.Message().starts_with("abi: ")) << abi.err.Message();
  }
}

}  // namespace
}  // namespace eth::abi
