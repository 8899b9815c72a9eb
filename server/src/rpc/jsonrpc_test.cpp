#include "rpc/jsonrpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>

#include "rpc/json_stream.h"
#include "rpc/node_text.h"

namespace rpc {
namespace {
namespace json = boost::json;

TEST(JsonRpc, EncodesRequests) {
  EXPECT_EQ(EncodeRequest(1, "eth_getBalance", json::array{"0xab", "latest"}),
            R"({"jsonrpc":"2.0","id":1,"method":"eth_getBalance","params":["0xab","latest"]})");
  EXPECT_EQ(EncodeRequest(18446744073709551615u, "net_version", {}),
            R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"net_version","params":[]})");
  // A method name is escaped as any JSON string.
  EXPECT_EQ(EncodeRequest(0, "a\"b\n", {}),
            R"({"jsonrpc":"2.0","id":0,"method":"a\"b\n","params":[]})");
}

TEST(JsonRpc, EncodesBatches) {
  const json::object call{{"to", "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"}, {"data", "0x01"}};
  EXPECT_EQ(EncodeBatch(7, {{"eth_call", json::array{call, "latest"}}, {"eth_chainId", {}}}),
            R"([{"jsonrpc":"2.0","id":7,"method":"eth_call","params":[{"to":)"
            R"("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed","data":"0x01"},"latest"]},)"
            R"({"jsonrpc":"2.0","id":8,"method":"eth_chainId","params":[]}])");
  EXPECT_EQ(EncodeBatch(1, {}), "[]");
}

// A result, or the error text expected.
struct Outcome {
  const char* text;
  const char* result;  // serialized, or nullptr for an error
  const char* error;
};

void ExpectOutcome(const base::Result<json::value>& got, const Outcome& want) {
  if (want.result) {
    ASSERT_FALSE(got.err) << want.text << ": " << got.err.Message();
    EXPECT_EQ(json::serialize(got.value()), want.result) << want.text;
  } else {
    EXPECT_EQ(got.err.Message(), want.error) << want.text;
  }
}

TEST(JsonRpc, HttpAnswers) {
  Outcome cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":"0x1"})", R"("0x1")", nullptr},
      {R"({"jsonrpc":"2.0","id":7,"result":null})", "null", nullptr},
      {R"({"jsonrpc":"2.0","id":7,"result":{"a":[1,2]},"error":null})", R"({"a":[1,2]})", nullptr},
      {R"({"jsonrpc":"2.0","id":7})", nullptr, "no result in JSON-RPC response"},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"nonce too low"}})", nullptr,
       "nonce too low"},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})", nullptr,
       "parse error"},
      {R"({"id":7,"error":{"code":3,"message":"execution reverted","data":"0x08c3"}})", nullptr,
       "execution reverted"},
      {R"({"id":7,"error":{"code":-32001,"message":""}})", nullptr, "JSON-RPC error -32001"},
      {R"({"id":7,"error":"boom"})", nullptr, R"(JSON-RPC error "boom")"},
      {R"({"id":7,"result":"0x1","error":{"message":"both"}})", nullptr, "both"},
      {R"({"jsonrpc":"2.0","id":8,"result":"0x1"})", nullptr,
       "invalid JSON-RPC response: id 8 does not answer request 7"},
      {R"({"jsonrpc":"2.0","id":"7","result":"0x1"})", nullptr,
       R"(invalid JSON-RPC response: id "7" does not answer request 7)"},
      {R"({"jsonrpc":"2.0","result":"0x1"})", nullptr,
       "invalid JSON-RPC response: id absent does not answer request 7"},
      {R"([{"jsonrpc":"2.0","id":7,"result":"0x1"}])", nullptr,
       "invalid JSON-RPC response: not an object"},
      {R"({"jsonrpc":"2.0","id":8,"error":{"code":-32000,"message":"nonce too low"}})", nullptr,
       "invalid JSON-RPC response: id 8 does not answer request 7"},
      {R"({"jsonrpc":"2.0","id":"7\n\u0000","error":{"code":-32000,"message":"no"}})", nullptr,
       // the node's text is escaped for the log: its backslashes doubled
       R"(invalid JSON-RPC response: id "7\\n\\u0000" does not answer request 7)"},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"a\nb\u001b[31m"}})", nullptr,
       R"(a\nb\x1b[31m)"},
  };
  auto outcome = [](std::string_view text, bool* ours) {
    return HttpResponseOutcome(7, text, size_t{1} << 20, ours);
  };
  for (const auto& c : cases) {
    bool ours = false;
    ExpectOutcome(outcome(c.text, &ours), c);
    // Only an answer with our id (or an error with a null one) keeps the
    // connection in step.
    bool wantOurs = c.result || !std::string_view(c.error).starts_with("invalid JSON-RPC");
    EXPECT_EQ(ours, wantOurs) << c.text;
  }
  bool ours = true;
  EXPECT_TRUE(outcome("<html>bad gateway</html>", &ours)
                  .err.Message()
                  .starts_with("invalid JSON-RPC response: "));
  EXPECT_FALSE(ours);
  EXPECT_TRUE(outcome("", &ours).err);
}

// Answers nest as deep as a block with access lists; deeper ones are refused
// by the depth limit (the parser recurses once per level), in one text and in
// a stream, however deep they go.
TEST(JsonRpc, AnswerDepthLimit) {
  const std::string block =
      R"({"jsonrpc":"2.0","id":1,"result":{"transactions":[{"accessList":[{"storageKeys":["0x1"]}]}]}})";
  ASSERT_FALSE(ParseJson(block, 1 << 20).err);
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_FALSE(ParseJson(nested(kMaxAnswerDepth), 1 << 20).err);
  for (const std::string& text :
       {nested(kMaxAnswerDepth + 1), std::string(200'000, '['), nested(100'000)}) {
    auto parsed = ParseJson(text, 64 << 20);
    ASSERT_TRUE(parsed.err) << text.size();
    EXPECT_EQ(parsed.err.Message(), "too deep");
    JsonStreamSplitter splitter(1 << 20, 64 << 20);
    size_t values = 0;
    EXPECT_EQ(splitter.Feed(block + text, [&](json::value) { ++values; }).Message(),
              "invalid JSON in stream: too deep");
    EXPECT_EQ(values, 1u);
  }
}

// The parsed form of an answer is held to a memory budget, whatever its
// text length: an array of tiny elements takes 16 bytes per element and as
// much again on the parser's stack.
TEST(JsonRpc, AnswerMemoryBudget) {
  std::string tiny = "[0";
  for (int i = 0; i < 100000; ++i) tiny += ",0";
  tiny += "]";  // 200 KB of text
  EXPECT_EQ(ParseJson(tiny, 1 << 20).err.Message(),
            "JSON-RPC answer needs more than 1048576 bytes of memory");
  auto fits = ParseJson(tiny, 8 << 20);
  ASSERT_FALSE(fits.err) << fits.err.Message();
  EXPECT_EQ(fits.value().as_array().size(), 100001u);
  // An answer of one result: the budget holds there too, and the peak it
  // reports is exactly the least budget the answer fits.
  const std::string oneResult =
      R"({"jsonrpc":"2.0","id":1,"result":"0x)" + std::string(64, 'f') + R"("})";
  EXPECT_EQ(ParseJson(oneResult, 100).err.Message(),
            "JSON-RPC answer needs more than 100 bytes of memory");
  auto peak = std::make_shared<std::atomic<std::size_t>>(0);
  auto parsed = ParseJson(oneResult, 64 << 10, peak);
  ASSERT_FALSE(parsed.err) << parsed.err.Message();
  EXPECT_EQ(parsed.value().at("result").as_string(), "0x" + std::string(64, 'f'));
  EXPECT_GT(peak->load(), 100u);
  EXPECT_FALSE(ParseJson(oneResult, peak->load()).err);
  EXPECT_TRUE(ParseJson(oneResult, peak->load() - 1).err);
  // A deep nesting is refused by the parser's depth limit, not by memory.
  EXPECT_TRUE(ParseJson(std::string(1000, '[') + std::string(1000, ']'), 1 << 20).err);
  // The same budget holds in a stream.
  JsonStreamSplitter splitter(1 << 20, 1 << 20);
  size_t values = 0;
  EXPECT_EQ(splitter.Feed(R"({"a":1} )" + tiny, [&](json::value) { ++values; }).Message(),
            "JSON-RPC answer needs more than 1048576 bytes of memory");
  EXPECT_EQ(values, 1u);
  // Each value has a budget of its own.
  JsonStreamSplitter many(1 << 20, 64 << 10);
  std::string small = R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(1000, 'a') + "\"}";
  std::string stream;
  for (int i = 0; i < 200; ++i) stream += small;
  values = 0;
  EXPECT_FALSE(many.Feed(stream, [&](json::value) { ++values; }));
  EXPECT_EQ(values, 200u);
}

// The budget is the sum of what the answer holds at once, not a bound on
// each allocation: many small values (no array above 16 KiB, no string above
// 1 KiB) that together hold well over 1 MiB are refused too.
TEST(JsonRpc, AnswerMemoryBudgetCountsEveryAllocationTogether) {
  std::string arrays = "[";
  for (int i = 0; i < 150; ++i) {
    arrays += i ? ",[0" : "[0";
    for (int j = 1; j < 1000; ++j) arrays += ",0";
    arrays += "]";
  }
  arrays += "]";  // 150 arrays of 1000 numbers: 2.4 MB parsed, 300 KB of text
  std::string strings = "{";
  for (int i = 0; i < 1500; ++i) {
    strings += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"" + std::string(1000, 'a') + "\"";
  }
  strings += "}";  // 1500 members of 1000 bytes each
  for (const std::string* text : {&arrays, &strings}) {
    EXPECT_EQ(ParseJson(*text, 1 << 20).err.Message(),
              "JSON-RPC answer needs more than 1048576 bytes of memory");
    auto fits = ParseJson(*text, 8 << 20);
    EXPECT_FALSE(fits.err) << fits.err.Message();
    JsonStreamSplitter splitter(8 << 20, 1 << 20);  // the text itself may be long
    EXPECT_EQ(splitter.Feed(*text, [](json::value) {}).Message(),
              "JSON-RPC answer needs more than 1048576 bytes of memory");
  }
}

TEST(NodeText, EscapesControlsAndCutsOnACharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"plain text", 512, "plain text"},
      {"a\nb\rc\td", 512, R"(a\nb\rc\td)"},
      {std::string("nul\0x", 5) + "\x1f\x7f", 512, R"(nul\x00x\x1f\x7f)"},
      {"back\\slash \"quote\"", 512, "back\\\\slash \"quote\""},
      {"bad \xff UTF-8 \xc2\x9b[2J", 512, R"(bad \xff UTF-8 \xc2\x9b[2J)"},
      {"\u00e9t\u00e9 \u2028", 512, "\u00e9t\u00e9 \u2028"},
      {"abcdef", 4, "abcd... (2 more bytes)"},
      // "\u00e9" is two bytes: a cut after its first byte backs off before it.
      {"ab\u00e9cd", 3, "ab... (4 more bytes)"},
      {"ab\u00e9cd", 4, "ab\u00e9... (2 more bytes)"},
      {"\n\n\n", 2, R"(\n\n... (1 more bytes))"},
  };
  for (const auto& c : cases) EXPECT_EQ(NodeText(c.in, c.max), c.want) << c.in;
}

TEST(JsonRpc, SortsStreamMessages) {
  auto classify = [](const char* text) { return ClassifyMessage(json::parse(text)); };

  auto r = classify(R"({"jsonrpc":"2.0","id":3,"result":null})");
  EXPECT_EQ(r.kind, Message::Kind::kResponse);
  EXPECT_EQ(r.id, 3u);
  EXPECT_FALSE(r.outcome.err);
  EXPECT_TRUE(r.outcome.value().is_null());

  r = classify(R"({"jsonrpc":"2.0","id":4,"error":{"code":1,"message":"no"}})");
  EXPECT_EQ(r.kind, Message::Kind::kResponse);
  EXPECT_EQ(r.outcome.err.Message(), "no");

  r = classify(R"({"jsonrpc":"2.0","id":5})");
  EXPECT_EQ(r.kind, Message::Kind::kResponse);
  EXPECT_EQ(r.outcome.err.Message(), "no result in JSON-RPC response");

  auto n = classify(
      R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":"0xab","result":{"n":1}}})");
  EXPECT_EQ(n.kind, Message::Kind::kNotification);
  EXPECT_EQ(n.method, "eth_subscription");
  EXPECT_EQ(n.subscription, "0xab");
  EXPECT_EQ(json::serialize(n.result), R"({"n":1})");

  for (
      const char* other : {
          R"({"jsonrpc":"2.0","id":null,"error":{"message":"parse error"}})",  // unroutable
          R"({"jsonrpc":"2.0","id":-1,"result":1})",
          R"({"jsonrpc":"2.0","id":1.5,"result":1})",
          R"({"jsonrpc":"2.0","id":"1","result":1})",
          R"({"jsonrpc":"2.0","id":2,"method":"eth_subscription","params":{"subscription":"0x1","result":1}})",
          R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":"0x1"}})",
          R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"result":1}})",
          R"({"jsonrpc":"2.0","method":"eth_subscription","params":["0x1",1]})",
          R"({"jsonrpc":"2.0","method":"_subscription","params":{"subscription":"0x1","result":1}})",
          R"({"jsonrpc":"2.0","method":"eth_other","params":{"subscription":"0x1","result":1}})",
          R"([1,2])",
          R"("text")",
      }) {
    EXPECT_EQ(classify(other).kind, Message::Kind::kOther) << other;
  }
}

}  // namespace
}  // namespace rpc
