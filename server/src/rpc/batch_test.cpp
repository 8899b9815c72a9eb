// Batches of independent requests: one POST over HTTP, matched strictly by
// id; the fall-back to single calls for a node that takes no batches; the
// shared connection of ws and ipc.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>

#include "rpc/client.h"
#include "rpc/testing/client_test_util.h"
#include "rpc/testing/fake_server.h"

namespace rpc {
namespace {
namespace json = boost::json;
using testing::FakeServer;
using testing::MustDial;
using testing::Reply;
using testing::Transport;
using namespace std::chrono_literals;

// Three reads; "eth_chainId" answers "0x1", the others echo their first
// parameter.
std::vector<BatchRequest> ThreeReads() {
  return {
      {"eth_getBalance", {"a", "latest"}}, {"eth_chainId", {}}, {"eth_getCode", {"b", "latest"}}};
}

void Serve(FakeServer& server) {
  for (const char* m : {"eth_getBalance", "eth_getCode"}) {
    server.On(m, [](const json::array& p) { return Reply::Result(p.at(0)); });
  }
  server.On("eth_chainId", [](const json::array&) { return Reply::Result("0x1"); });
}

// The outcomes as texts: a result's JSON, or "error: <message>".
std::vector<std::string> Texts(const std::vector<base::Result<json::value>>& outcomes) {
  std::vector<std::string> out;
  for (const auto& o : outcomes) {
    out.push_back(o.ok() ? json::serialize(o.value()) : "error: " + o.err.Message());
  }
  return out;
}

TEST(Batch, GoesAsOneRequestOnEveryTransportWithOutcomesInOrder) {
  for (Transport t : {Transport::kHttp, Transport::kWebSocket, Transport::kIpc}) {
    SCOPED_TRACE(static_cast<int>(t));
    FakeServer server(t);
    Serve(server);
    server.On("eth_getCode", [](const json::array&) { return Reply::Error(3, "no code"); });
    auto client = MustDial(server.Url());
    auto outcomes = client->CallBatch(ThreeReads());
    EXPECT_THAT(Texts(outcomes), ::testing::ElementsAre(R"("a")", R"("0x1")", "error: no code"));
    EXPECT_TRUE(outcomes[2].err.IsAnswer());
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    if (t == Transport::kHttp) {
      // One POST holding the three, with ids of their own.
      EXPECT_EQ(server.Batches(), 1u);
      EXPECT_EQ(server.Connections(), 1u);
      EXPECT_NE(requests[0].id, requests[1].id);
    }
    // A second batch and a single call after it use the same connection.
    EXPECT_EQ(Texts(client->CallBatch(ThreeReads()))[0], R"("a")");
    EXPECT_EQ(json::serialize(client->Call("eth_chainId", {}).value()), R"("0x1")");
    EXPECT_EQ(server.Connections(), 1u);
  }
}

// Over HTTP the answer is one array that must answer every request exactly
// once; anything else fails the whole batch and never crashes.
TEST(Batch, HttpAnswerThatDoesNotMatchTheBatchFailsEveryRequest) {
  struct Case {
    const char* name;
    std::string answer;  // to the batch with the ids 1, 2, 3
    std::string error;
  };
  const std::string one = R"({"jsonrpc":"2.0","id":1,"result":"0x1"})";
  const std::string two = R"({"jsonrpc":"2.0","id":2,"result":"0x2"})";
  const std::string three = R"({"jsonrpc":"2.0","id":3,"result":"0x3"})";
  const Case cases[] = {
      {"one answer short", "[" + one + "," + two + "]",
       "invalid JSON-RPC batch response: 2 answers to 3 requests"},
      {"one answer too many", "[" + one + "," + two + "," + three + "," + three + "]",
       "invalid JSON-RPC batch response: 4 answers to 3 requests"},
      {"an id twice", "[" + one + "," + two + "," + two + "]",
       "invalid JSON-RPC batch response: id 2 answered twice"},
      {"an id of no request", "[" + one + "," + two + R"(,{"jsonrpc":"2.0","id":9,"result":1}])",
       "invalid JSON-RPC batch response: an answer to no request of the batch: "
       R"({"jsonrpc":"2.0","id":9,"result":1})"},
      {"a number in the array", "[" + one + "," + two + ",7]",
       "invalid JSON-RPC batch response: an answer to no request of the batch: 7"},
      {"an id as a text", "[" + one + "," + two + R"(,{"jsonrpc":"2.0","id":"3","result":1}])",
       "invalid JSON-RPC batch response: an answer to no request of the batch: "
       R"({"jsonrpc":"2.0","id":"3","result":1})"},
      {"no JSON", "[" + one + ",", "invalid JSON-RPC response: incomplete JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.RefuseBatches(Reply::Raw(c.answer));
    auto client = MustDial(server.Url());
    auto outcomes = client->CallBatch(ThreeReads());
    EXPECT_THAT(Texts(outcomes), ::testing::Each("error: " + c.error));
    // Not taken for a refusal: no single call follows.
    EXPECT_TRUE(server.Requests().empty());
  }
}

TEST(Batch, HttpAnswerIsBoundedLikeASingleOne) {
  FakeServer server;
  server.RefuseBatches(Reply::Raw("[" + std::string(4096, ' ') + "]"));
  Options small;
  small.maxMessageBytes = 1024;
  auto client = MustDial(server.Url(), small);
  auto outcomes = client->CallBatch(ThreeReads());
  EXPECT_THAT(Texts(outcomes),
              ::testing::Each(::testing::HasSubstr("response body larger than 1024 bytes")));

  // An array of many tiny elements is refused by the memory budget.
  std::string many = "[";
  for (int i = 0; i < 20000; ++i) many += "0,";
  many += "0]";
  server.RefuseBatches(Reply::Raw(many));
  Options tight;
  tight.maxAnswerMemory = 64 * 1024;
  client = MustDial(server.Url(), tight);
  EXPECT_THAT(Texts(client->CallBatch(ThreeReads())),
              ::testing::Each("error: invalid JSON-RPC response: JSON-RPC answer needs more than "
                              "65536 bytes of memory"));
}

// A node that refuses batches is asked with single calls, and is not asked
// with a batch again once those were answered.
TEST(Batch, HttpNodeThatRefusesBatchesIsAskedWithSingleCalls) {
  struct Case {
    const char* name;
    Reply refusal;
  };
  const Case cases[] = {
      {"an error object", Reply::Error(-32600, "batches are not supported")},
      {"an object without error", Reply::Raw(R"({"jsonrpc":"2.0","id":null,"result":null})")},
      {"HTTP 400", Reply::Status(400, "bad request")},
      {"HTTP 405", Reply::Status(405, "")},
      {"HTTP 413", Reply::Status(413, "too large")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    Serve(server);
    server.RefuseBatches(c.refusal);
    auto client = MustDial(server.Url());
    for (int round = 0; round < 2; ++round) {
      EXPECT_THAT(Texts(client->CallBatch(ThreeReads())),
                  ::testing::ElementsAre(R"("a")", R"("0x1")", R"("b")"));
    }
    EXPECT_EQ(server.Batches(), 1u);
    EXPECT_EQ(server.Requests().size(), 6u);
  }
}

// A refusal the single calls share (the service is down, the path or the
// password is wrong) is no verdict on batches: the next batch is tried again.
// 429 and 5xx fail the batch as they would fail one call.
TEST(Batch, HttpStatusThatIsNoBatchRefusal) {
  FakeServer server;
  Serve(server);
  server.RefuseBatches(Reply::Status(401, "unauthorized"));
  for (const char* m : {"eth_getBalance", "eth_chainId", "eth_getCode"}) {
    server.On(m, [](const json::array&) { return Reply::Status(401, "unauthorized"); });
  }
  auto client = MustDial(server.Url());
  EXPECT_THAT(Texts(client->CallBatch(ThreeReads())),
              ::testing::Each("error: 401 Unauthorized: unauthorized"));
  Serve(server);
  server.RefuseBatches(std::nullopt);
  EXPECT_THAT(Texts(client->CallBatch(ThreeReads())),
              ::testing::ElementsAre(R"("a")", R"("0x1")", R"("b")"));
  EXPECT_EQ(server.Batches(), 2u);

  for (unsigned status : {429u, 500u, 503u}) {
    SCOPED_TRACE(status);
    FakeServer busy;
    Serve(busy);
    busy.RefuseBatches(Reply::Status(status, "later"));
    auto c = MustDial(busy.Url());
    auto outcomes = c->CallBatch(ThreeReads());
    EXPECT_THAT(Texts(outcomes), ::testing::Each(::testing::HasSubstr(std::to_string(status))));
    EXPECT_TRUE(busy.Requests().empty());
  }
}

// A batch with a send in it is never sent a second time, not even as single
// calls after a refusal: the node may have acted on part of it.
TEST(Batch, HttpBatchWithASendIsNotRepeatedAfterARefusal) {
  FakeServer server;
  Serve(server);
  server.On("eth_sendRawTransaction", [](const json::array&) { return Reply::Result("0xh"); });
  server.RefuseBatches(Reply::Error(-32600, "batches are not supported"));
  auto client = MustDial(server.Url());
  auto outcomes = client->CallBatch({{"eth_chainId", {}}, {"eth_sendRawTransaction", {"0x01"}}});
  EXPECT_THAT(Texts(outcomes), ::testing::Each("error: the node refused a JSON-RPC batch"));
  EXPECT_TRUE(server.Requests().empty());
}

TEST(Batch, TimeOutAndLostConnectionFailEveryRequest) {
  for (Transport t : {Transport::kHttp, Transport::kWebSocket}) {
    SCOPED_TRACE(static_cast<int>(t));
    FakeServer server(t);
    Serve(server);
    server.On("eth_getCode", [](const json::array&) { return Reply::Never(); });
    Options quick;
    quick.requestTimeout = 300ms;
    auto client = MustDial(server.Url(), quick);
    auto outcomes = client->CallBatch(ThreeReads());
    if (t == Transport::kHttp) {
      // One answer for all: none of it came.
      EXPECT_THAT(Texts(outcomes), ::testing::Each("error: request timed out"));
    } else {
      // Each request has its own answer on a shared connection.
      EXPECT_THAT(Texts(outcomes),
                  ::testing::ElementsAre(R"("a")", R"("0x1")", "error: request timed out"));
    }
    server.On("eth_getCode", [](const json::array&) { return Reply::Close(); });
    outcomes = client->CallBatch(ThreeReads());
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_FALSE(outcomes[2].ok());
  }
}

}  // namespace
}  // namespace rpc
