// A node that goes away or hangs: every request fails in bounded time, and
// the client serves again once the node is back, without being made anew.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

class HungConnection : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, HungConnection,
                         ::testing::Values(Transport::kWebSocket, Transport::kIpc),
                         [](const ::testing::TestParamInfo<Transport>& p) {
                           return p.param == Transport::kWebSocket ? "ws" : "ipc";
                         });

// A connection that takes requests and never answers (a wedged node or
// proxy) is given up after one time-out; the next request dials again.
TEST_P(HungConnection, IsDialledAgainAfterATimeOut) {
  FakeServer server(GetParam());
  server.On("eth_blockNumber", [](const json::array&) { return Reply::Result("0x1"); });
  auto client = MustDial(server.Url(), Options{.requestTimeout = 300ms});
  ASSERT_EQ(client->Call("eth_blockNumber", {}).value(), "0x1");
  server.HangConnections();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->Call("eth_blockNumber", {}).err.Message(), "request timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // ended by the time-out, not by a hang
  auto again = client->Call("eth_blockNumber", {});
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_EQ(again.value(), "0x1");
  EXPECT_EQ(server.Connections(), 2u);
  // The new connection is kept while it answers.
  EXPECT_EQ(client->Call("eth_blockNumber", {}).value(), "0x1");
  EXPECT_EQ(server.Connections(), 2u);
}

// Answers that match no request (another id, or an error with a null id)
// are dropped: they neither answer nor fail the call waiting for its own.
TEST_P(HungConnection, StrayAnswersAnswerNothing) {
  FakeServer server(GetParam());
  server.On("m", [](const json::array&) {
    return Reply::Raw(R"({"jsonrpc":"2.0","id":99,"error":{"code":-1,"message":"other"}})")
        .Then(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})")
        .Then(R"({"jsonrpc":"2.0","id":99,"result":"other"})")
        .Then(R"({"jsonrpc":"2.0","id":3,"result":"mine"})");
  });
  server.On("eth_subscribe", [](const json::array&) { return Reply::Result("0xs1"); });
  server.On("eth_unsubscribe", [](const json::array&) { return Reply::Result(true); });
  std::mutex mu;
  std::vector<std::string> told;
  Options options{.requestTimeout = 5s};
  options.onStrayAnswer = [&](const std::string& what) {
    std::lock_guard lock(mu);
    told.push_back(what);
  };
  auto client = MustDial(server.Url(), options);
  // An unsubscribe's answer waits for nobody, and is no stray.
  auto sub = client->Subscribe("eth", json::array{"newHeads"}, [](const json::value&) {});
  ASSERT_FALSE(sub.err) << sub.err.Message();
  sub.value()->Unsubscribe();
  auto got = client->Call("m", {});
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.value(), "mine");
  EXPECT_EQ(server.Connections(), 1u);
  // Two answers matched nothing; the first is told, once.
  std::lock_guard lock(mu);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0],
            "answer with id 99 matches no waiting request; dropped, as are any more on this "
            "connection");
}

// A node that closes a kept-alive connection as a request arrives (it was
// restarted, or a proxy dropped the idle connection without our seeing it):
// a read goes once more on a new connection; a transaction is never sent
// twice, as the node may have taken it.
TEST(HttpClient, DeadPooledConnectionRetriesReadsOnly) {
  FakeServer server;
  std::atomic<int> closeNext = 0;
  auto closeOnce = [&](Reply r) { return closeNext.exchange(0) ? Reply::Close() : r; };
  server.On("eth_getTransactionCount",
            [&](const json::array&) { return closeOnce(Reply::Result("0x7")); });
  server.On("eth_sendRawTransaction",
            [&](const json::array&) { return closeOnce(Reply::Result("0xabc")); });
  auto client = MustDial(server.Url());
  auto count = [&](const std::string& method) {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += r.method == method;
    return n;
  };

  ASSERT_EQ(client->Call("eth_getTransactionCount", {}).value(), "0x7");
  closeNext = 1;
  auto read = client->Call("eth_getTransactionCount", {});
  ASSERT_FALSE(read.err) << read.err.Message();
  EXPECT_EQ(read.value(), "0x7");
  EXPECT_EQ(count("eth_getTransactionCount"), 3u);
  EXPECT_EQ(server.Connections(), 2u);

  closeNext = 1;
  auto send = client->Call("eth_sendRawTransaction", json::array{"0x00"});
  EXPECT_TRUE(send.err.Message().starts_with(
      "Post \"" + server.Url().substr(0, server.Url().size() - 1) + "\": read: "))
      << send.err.Message();
  EXPECT_EQ(count("eth_sendRawTransaction"), 1u);

  // A new connection that fails is not tried again, read or not.
  closeNext = 1;
  FakeServer fresh;
  fresh.On("eth_getTransactionCount", [&](const json::array&) { return Reply::Close(); });
  EXPECT_TRUE(MustDial(fresh.Url())->Call("eth_getTransactionCount", {}).err);
  EXPECT_EQ(fresh.Requests().size(), 1u);
}

// A node that hangs on HTTP: each request ends at its time-out and takes
// its connection with it; once the node answers again, so does the client.
TEST(HttpClient, HungNodeThenBack) {
  FakeServer server;
  std::atomic<bool> hung = false;
  server.On("eth_blockNumber",
            [&](const json::array&) { return hung ? Reply::Never() : Reply::Result("0x1"); });
  auto client = MustDial(server.Url(), Options{.requestTimeout = 200ms});
  ASSERT_EQ(client->Call("eth_blockNumber", {}).value(), "0x1");
  hung = true;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client->Call("eth_blockNumber", {}).err.Message(), "request timed out");
  }
  hung = false;
  auto back = client->Call("eth_blockNumber", {});
  ASSERT_FALSE(back.err) << back.err.Message();
  EXPECT_EQ(back.value(), "0x1");
}

}  // namespace
}  // namespace rpc
