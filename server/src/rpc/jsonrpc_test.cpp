#include "rpc/jsonrpc.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace rpc {
namespace {
namespace json = boost::json;

TEST(JsonRpc, EncodesRequests) {
  EXPECT_EQ(EncodeRequest(1, "eth_getBalance", json::array{"0xab", "latest"}),
            R"({"jsonrpc":"2.0","id":1,"method":"eth_getBalance","params":["0xab","latest"]})");
  EXPECT_EQ(EncodeRequest(18446744073709551615u, "net_version", {}),
            R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"net_version","params":[]})");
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
  };
  for (const auto& c : cases) ExpectOutcome(HttpResponseOutcome(7, c.text), c);
  EXPECT_TRUE(HttpResponseOutcome(7, "<html>bad gateway</html>")
                  .err.Message()
                  .starts_with("invalid JSON-RPC response: "));
  EXPECT_TRUE(HttpResponseOutcome(7, "").err);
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
