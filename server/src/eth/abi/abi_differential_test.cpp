// The codec against an independent implementation (ethers' Interface): the
// hub's selectors and topics, and random calls, results and logs encoded by
// one side and decoded by the other.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <random>
#include <sstream>

#include "base/testing/node_oracle.h"
#include "eth/abi/abi.h"
#include "eth/hex.h"

namespace eth::abi {
namespace {

namespace json = boost::json;

// The script gets the ABI text and a whole list of ops in one request, so a test collects its work
// first and starts Node once.
constexpr const char* kOracle = "server/src/base/testing/oracle/abi.js";

// The text is kept unparsed because both sides need it: ParseAbi reads it here and ethers gets the
// same characters, so a difference cannot come from two copies of the ABI.
const std::string& HubAbiText() {
  static const std::string text = [] {
    std::ifstream in(testutil::SourceDir() + "/contracts/abi/IRelayHub.abi.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  return text;
}

// Parsed once and kept for the whole run; the tests hold pointers to its functions and events
// while they wait for the answers.
const Abi& Hub() {
  static const Abi abi = [] {
    auto r = ParseAbi(HubAbiText());
    EXPECT_TRUE(r.ok()) << r.err.Message();
    return r.value();
  }();
  return abi;
}

// Runs the ops through ethers; one answer per op.
json::array Oracle(json::array ops) {
  auto r = testutil::RunNodeOracle(kOracle, {{"abi", HubAbiText()}, {"ops", std::move(ops)}});
  EXPECT_TRUE(r.ok()) << r.err.Message();
  // After a failed run the caller gets an empty array. The tests therefore check the number of
  // answers with a fatal assertion before they index them.
  if (!r.ok() || !r.value().is_array()) return {};
  return r.value().as_array();
}

// Random values that reach the edges of each type: zero, all bits set,
// every bit length, dynamic contents around word boundaries, multi-byte UTF-8.
class Values {
 public:
  // The seed is fixed in each test, so a failing round comes back on the next run with the same
  // standard library.
  explicit Values(uint64_t seed) : rng_(seed) {}

  // Returns the alternative that the encoder demands for the type, and stays within its range, so
  // encoding a generated value must succeed.
  Value Of(const Type& t) {
    switch (t.kind) {
      case Kind::kAddress: {
        if (Pick(8) == 0) return Address{};
        return Address::RightAligned(RandomBytes(20));
      }
      case Kind::kUint: {
        // Draws a bit length first, since plain random bytes would almost never give small
        // numbers. For 13 bits it takes (13 + 7) / 8 = 2 bytes and masks them with 2^13 - 1 =
        // 8191. One draw in six uses the full width, and one in ten is replaced by the type's
        // maximum.
        size_t bits = Pick(6) == 0 ? t.size : Pick(t.size + 1);
        BigInt v = FromBigEndian(RandomBytes((bits + 7) / 8));
        if (bits % 8 != 0) v &= (BigInt(1) << bits) - 1;
        if (Pick(10) == 0) v = (BigInt(1) << t.size) - 1;
        return v;
      }
      case Kind::kBool:
        return Pick(2) == 1;
      case Kind::kFixedBytes:
        return BytesN{RandomBytes(t.size)};
      case Kind::kBytes:
        return RandomBytes(Length());
      case Kind::kString:
        return RandomText(Length());
    }
    return BigInt(0);
  }

  // Draws the values in parameter order, so a changed parameter list also changes what later
  // rounds get.
  std::vector<Value> For(const Params& params) {
    std::vector<Value> out;
    for (const Param& p : params) out.push_back(Of(p.type));
    return out;
  }

 private:
  // Gives 0 to n - 1. n must be at least 1, because 0 - 1 wraps to the largest size_t.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Half of the lengths are edges around one and two words, where padding goes wrong most easily;
  // the other half lie between 0 and 299.
  size_t Length() {
    static constexpr size_t kEdges[] = {0, 1, 31, 32, 33, 63, 64, 65};
    return Pick(2) == 0 ? kEdges[Pick(std::size(kEdges))] : Pick(300);
  }

  Bytes RandomBytes(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(Pick(256));
    return b;
  }

  // The count is in pieces and not bytes: a piece takes one to four bytes, so 33 pieces may be up
  // to 132 bytes long. Whole characters are joined, which keeps the text valid UTF-8 for its way
  // through JSON, and the quote, backslash and newline exercise the escaping.
  std::string RandomText(size_t pieces) {
    static constexpr const char* kPieces[] = {
        "a", "Z", "/", ":", " ", "\"", "\\", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e", "\n"};
    std::string s;
    for (size_t i = 0; i < pieces; ++i) s += kPieces[Pick(std::size(kPieces))];
    return s;
  }

  std::mt19937_64 rng_;
};

// Integers travel as decimal strings, because a JavaScript number is exact only up to 2^53. The
// alternative in v must match the type, or std::get throws.
json::value ToJson(const Type& t, const Value& v) {
  switch (t.kind) {
    case Kind::kAddress:
      return json::string(std::get<Address>(v).Hex());
    case Kind::kUint:
      return json::string(ToDecimal(std::get<BigInt>(v)));
    case Kind::kBool:
      return std::get<bool>(v);
    case Kind::kFixedBytes:
      return json::string(Hex(std::get<BytesN>(v).bytes));
    case Kind::kBytes:
      return json::string(Hex(std::get<Bytes>(v)));
    case Kind::kString:
      return json::string(std::get<std::string>(v));
  }
  return nullptr;
}

// Needs at least as many values as parameters, since values is indexed without a check.
json::array ToJson(const Params& params, const std::vector<Value>& values) {
  json::array out;
  for (size_t i = 0; i < params.size(); ++i) out.push_back(ToJson(params[i].type, values[i]));
  return out;
}

// The oracle's values as ours; a value it cannot show fails the test.
std::vector<Value> FromJson(const Params& params, const json::value& answer) {
  std::vector<Value> out;
  const json::array& values = answer.at("values").as_array();
  // Not fatal, so the loop below is bounded by both sizes.
  EXPECT_EQ(values.size(), params.size());
  for (size_t i = 0; i < params.size() && i < values.size(); ++i) {
    const json::value& j = values[i];
    const Type& t = params[i].type;
    // Bools are handled first because they are the only values sent as something other than a JSON
    // string.
    if (t.kind == Kind::kBool) {
      out.push_back(j.as_bool());
      continue;
    }
    std::string s(j.as_string());
    switch (t.kind) {
      case Kind::kAddress:
        out.push_back(AddressFromRpc(s).value());
        break;
      case Kind::kUint:
        out.push_back(FromDecimal(s).value());
        break;
      case Kind::kFixedBytes:
        out.push_back(BytesN{DecodeHex(s).value()});
        break;
      case Kind::kBytes:
        out.push_back(DecodeHex(s).value());
        break;
      default:
        out.push_back(s);
    }
  }
  return out;
}

Bytes HexOf(const json::value& answer, const char* key) {
  auto b = DecodeHex(std::string(answer.at(key).as_string()));
  EXPECT_TRUE(b.ok()) << json::serialize(answer);
  return b.value();
}

// Fails with the oracle's message when it refused an op.
bool Answered(const json::value& answer) {
  // A refused op is recorded as a failure but does not end the test; the caller skips that round
  // and goes on with the rest.
  if (const auto* e = answer.as_object().if_contains("error")) {
    ADD_FAILURE() << "ethers: " << json::serialize(*e);
    return false;
  }
  return true;
}

// Rounds for each function or event name: three names give 120 cases and 240 ops, two for a case.
constexpr int kRounds = 40;

// Walks the ABI in file order on both sides. Functions and events are stored in separate vectors,
// and order maps a position in the file to the right vector and index.
TEST(AbiDifferential, HubSelectorsAndTopicsAgreeWithEthers) {
  json::array answers = Oracle({json::object{{"op", "fragments"}}});
  ASSERT_EQ(answers.size(), 1u);
  const json::array& fragments = answers[0].as_array();
  ASSERT_EQ(fragments.size(), Hub().order.size());
  size_t events = 0, functions = 0;
  for (size_t i = 0; i < fragments.size(); ++i) {
    const json::object& f = fragments[i].as_object();
    const Abi::EntryRef& ref = Hub().order[i];
    if (ref.is_event) {
      const Event& e = Hub().events[ref.index];
      ++events;
      EXPECT_EQ(f.at("kind").as_string(), "event");
      EXPECT_EQ(f.at("name").as_string(), e.name);
      EXPECT_EQ(f.at("signature").as_string(), e.Signature());
      EXPECT_EQ(f.at("hash").as_string(), e.Topic().Hex()) << e.name;
    } else {
      const Function& fn = Hub().functions[ref.index];
      ++functions;
      EXPECT_EQ(f.at("kind").as_string(), "function");
      EXPECT_EQ(f.at("name").as_string(), fn.name);
      EXPECT_EQ(f.at("signature").as_string(), fn.Signature());
      EXPECT_EQ(f.at("hash").as_string(), fn.Selector().Hex()) << fn.name;
    }
  }
  // Fixed counts catch entries that both sides would drop alike, which the comparison of sizes
  // cannot see.
  EXPECT_EQ(events, 9u);
  EXPECT_EQ(functions, 15u);
}

// Our call data is decoded by ethers, and ethers' encoding of the same values is compared byte for
// byte with ours and then decoded here. An error shared by our encoder and decoder would pass a
// plain round trip but not this.
TEST(AbiDifferential, RandomCallsAgreeBothWays) {
  Values gen(0x5eed0001);
  struct Sent {
    const Function* fn;
    std::vector<Value> args;
    Bytes ours;
  };
  std::vector<Sent> sent;
  json::array ops;
  for (const char* name : {"relayCall", "canRelay", "registerRelay"}) {
    const Function* fn = Hub().FindFunction(name);
    ASSERT_NE(fn, nullptr);
    for (int i = 0; i < kRounds; ++i) {
      Sent s{fn, gen.For(fn->inputs), {}};
      auto packed = Pack(*fn, s.args);
      ASSERT_TRUE(packed.ok()) << packed.err.Message();
      s.ours = packed.value();
      // The ops go out in pairs, decode before encode, so the answers for case i are at 2 * i and
      // 2 * i + 1. Swapping the two pushes would break the indexing below.
      ops.push_back({{"op", "decodeFunctionData"}, {"fn", name}, {"data", Hex(s.ours)}});
      ops.push_back(
          {{"op", "encodeFunctionData"}, {"fn", name}, {"values", ToJson(fn->inputs, s.args)}});
      sent.push_back(std::move(s));
    }
  }
  json::array answers = Oracle(ops);
  ASSERT_EQ(answers.size(), 2 * sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const Sent& s = sent[i];
    const json::value& decoded = answers[2 * i];
    const json::value& encoded = answers[2 * i + 1];
    if (!Answered(decoded) || !Answered(encoded)) continue;
    EXPECT_EQ(FromJson(s.fn->inputs, decoded), s.args) << s.fn->name << " round " << i;
    Bytes theirs = HexOf(encoded, "data");
    // Compared as hex so that a failure prints readable data.
    EXPECT_EQ(Hex(theirs), Hex(s.ours)) << s.fn->name << " round " << i;
    auto back = UnpackCall(*s.fn, theirs);
    ASSERT_TRUE(back.ok()) << back.err.Message();
    EXPECT_EQ(back.value().values, s.args) << s.fn->name << " round " << i;
  }
}

TEST(AbiDifferential, RandomResultsAgreeBothWays) {
  Values gen(0x5eed0002);
  struct Sent {
    const Function* fn;
    std::vector<Value> values;
    Bytes ours;
  };
  std::vector<Sent> sent;
  json::array ops;
  for (const char* name : {"getRelay", "canRelay", "balanceOf"}) {
    const Function* fn = Hub().FindFunction(name);
    ASSERT_NE(fn, nullptr);
    for (int i = 0; i < kRounds; ++i) {
      Sent s{fn, gen.For(fn->outputs), {}};
      // Results carry no selector, so the outputs are encoded as a bare argument list.
      auto enc = EncodeArguments(fn->outputs, s.values);
      ASSERT_TRUE(enc.ok()) << enc.err.Message();
      s.ours = enc.value();
      ops.push_back({{"op", "decodeFunctionResult"}, {"fn", name}, {"data", Hex(s.ours)}});
      ops.push_back({{"op", "encodeFunctionResult"},
                     {"fn", name},
                     {"values", ToJson(fn->outputs, s.values)}});
      sent.push_back(std::move(s));
    }
  }
  json::array answers = Oracle(ops);
  ASSERT_EQ(answers.size(), 2 * sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const Sent& s = sent[i];
    if (!Answered(answers[2 * i]) || !Answered(answers[2 * i + 1])) continue;
    // Results are compared as values in both directions, with no check that the two encodings have
    // the same bytes.
    EXPECT_EQ(FromJson(s.fn->outputs, answers[2 * i]), s.values) << s.fn->name << " round " << i;
    auto ours = UnpackOutputs(*s.fn, HexOf(answers[2 * i + 1], "data"));
    ASSERT_TRUE(ours.ok()) << ours.err.Message();
    EXPECT_EQ(ours.value().values, s.values) << s.fn->name << " round " << i;
  }
}

TEST(AbiDifferential, RandomLogsAgreeBothWays) {
  Values gen(0x5eed0003);
  struct Sent {
    const Event* event;
    std::vector<Value> fields;
    EncodedLog ours;
  };
  std::vector<Sent> sent;
  json::array ops;
  for (const char* name : {"RelayAdded", "TransactionRelayed"}) {
    const Event* ev = Hub().FindEvent(name);
    ASSERT_NE(ev, nullptr);
    for (int i = 0; i < kRounds; ++i) {
      Sent s{ev, gen.For(ev->inputs), {}};
      auto log = EncodeLog(*ev, s.fields);
      ASSERT_TRUE(log.ok()) << log.err.Message();
      s.ours = log.value();
      json::array topics;
      for (const Hash& t : s.ours.topics) topics.push_back(json::string(t.Hex()));
      // No event name is sent, so ethers has to recognise the event by topic 0; the name it
      // reports is checked below.
      ops.push_back({{"op", "parseLog"}, {"topics", topics}, {"data", Hex(s.ours.data)}});
      ops.push_back(
          {{"op", "encodeEventLog"}, {"event", name}, {"values", ToJson(ev->inputs, s.fields)}});
      sent.push_back(std::move(s));
    }
  }
  json::array answers = Oracle(ops);
  ASSERT_EQ(answers.size(), 2 * sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const Sent& s = sent[i];
    const json::value& parsed = answers[2 * i];
    const json::value& encoded = answers[2 * i + 1];
    if (!Answered(parsed) || !Answered(encoded)) continue;
    EXPECT_EQ(parsed.at("name").as_string(), s.event->name);
    // Whole values can be compared because the indexed fields of these two events are addresses.
    // An indexed string or bytes field would come back as its hash and never equal the value sent.
    EXPECT_EQ(FromJson(s.event->inputs, parsed), s.fields) << s.event->name << " round " << i;

    std::vector<Hash> topics;
    for (const auto& t : encoded.at("topics").as_array()) {
      topics.push_back(HashFromRpc(std::string(t.as_string())).value());
    }
    EXPECT_EQ(topics, s.ours.topics);
    // Topics must agree exactly, while the data is judged by what it decodes to.
    auto ours = DecodeLog(*s.event, topics, HexOf(encoded, "data"));
    ASSERT_TRUE(ours.ok()) << ours.err.Message();
    EXPECT_EQ(ours.value().values, s.fields) << s.event->name << " round " << i;
  }
}

}  // namespace
}  // namespace eth::abi
