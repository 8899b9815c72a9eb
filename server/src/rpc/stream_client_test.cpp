/*
 * Tests the streaming client against a fake server: the shared cases run over WebSocket and over
 * IPC, and the rest cover TLS and failing dials. A typical test registers handlers by method name,
 * dials, makes calls or subscribes, then checks both what the caller got and what the server
 * recorded. Notification callbacks run on the connection's thread, so the tests share results with
 * them through Inbox, atomics or a mutex, and poll with Eventually where the client sends without
 * waiting for an answer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rpc/client.h"
#include "rpc/testing/client_test_util.h"
#include "rpc/testing/fake_server.h"

namespace rpc {
namespace {
namespace json = boost::json;
namespace asio = boost::asio;
using testing::FakeServer;
using testing::MustDial;
using testing::RefusingPort;
using testing::Reply;
using testing::Transport;
using namespace std::chrono_literals;

// Collects notifications and lets a test wait for a number of them.
class Inbox {
 public:
  // The callback holds a plain pointer to this Inbox, so the subscription has to end first. Tests
  // declare the handle after the Inbox: it is destroyed earlier, and its Unsubscribe waits for a
  // callback in progress.
  Client::NotificationFn Sink() {
    return [this](const json::value& v) {
      std::lock_guard lock(mu_);
      got_.push_back(json::serialize(v));
      cv_.notify_all();
    };
  }
  // On a time-out it returns whatever has come, so callers check the size themselves; it may also
  // return more than `n`.
  std::vector<std::string> WaitFor(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
    return got_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// Waits until `pred` holds, up to a few seconds.
template <class Pred>
bool Eventually(Pred pred) {
  // At most 500 sleeps of 10 ms, about 5 s. `pred` runs once more for the return value, so it must
  // bear being called again after it held.
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

// The server is a fixture member, so it outlives the clients and threads that a test body creates.
class StreamClientTest : public ::testing::TestWithParam<Transport> {
 protected:
  FakeServer server{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Transports, StreamClientTest,
                         ::testing::Values(Transport::kWebSocket, Transport::kIpc),
                         [](const ::testing::TestParamInfo<Transport>& p) {
                           // Names every transport but kWebSocket "ipc"; a third one in the list
                           // needs its own name, since gtest requires them to be unique.
                           return p.param == Transport::kWebSocket ? "ws" : "ipc";
                         });

TEST_P(StreamClientTest, RequestsCarryIdsFromOne) {
  server.On("net_version", [](const json::array&) { return Reply::Result("1337"); });
  server.On("eth_getBalance", [](const json::array&) { return Reply::Result("0x0"); });
  auto client = MustDial(server.Url());
  EXPECT_EQ(client->Call("net_version", {}).value(), "1337");
  EXPECT_EQ(client->Call("eth_getBalance", json::array{"0xab", "latest"}).value(), "0x0");
  EXPECT_EQ(client->Call("net_version", {}).value(), "1337");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // An empty `{}` for the parameters still goes out as "params":[], not as a missing field.
  EXPECT_EQ(reqs[0].body, R"({"jsonrpc":"2.0","id":1,"method":"net_version","params":[]})");
  EXPECT_EQ(reqs[1].body,
            R"({"jsonrpc":"2.0","id":2,"method":"eth_getBalance","params":["0xab","latest"]})");
  EXPECT_EQ(reqs[2].body, R"({"jsonrpc":"2.0","id":3,"method":"net_version","params":[]})");
  EXPECT_EQ(server.Connections(), 1u);
}

// Each case sets either `result` or `error`. A null result is a success whose value is null, while
// an answer without a result is an error.
TEST_P(StreamClientTest, Answers) {
  struct Case {
    const char* name;
    Reply reply;
    const char* result;
    const char* error;
  } cases[] = {
      {"result", Reply::Result(json::object{{"number", "0x10"}}), R"({"number":"0x10"})", nullptr},
      {"null result", Reply::Result(nullptr), "null", nullptr},
      {"error object", Reply::Error(-32000, "already known"), nullptr, "already known"},
      {"missing result", Reply::Object({}), nullptr, "no result in JSON-RPC response"},
  };
  auto client = MustDial(server.Url());
  for (auto& c : cases) {
    // The handler refers to `c` in the array, and each turn relies on it taking the place of the
    // previous handler for "m".
    server.On("m", [&](const json::array&) { return c.reply; });
    auto got = client->Call("m", {});
    if (c.result) {
      ASSERT_FALSE(got.err) << c.name << ": " << got.err.Message();
      EXPECT_EQ(json::serialize(got.value()), c.result) << c.name;
    } else {
      EXPECT_EQ(got.err.Message(), c.error) << c.name;
    }
  }
}

TEST_P(StreamClientTest, AnswersOutOfOrderReachTheirOwnCallers) {
  // The first parameter is the answer, the second its delay in milliseconds.
  server.On("echo", [](const json::array& p) {
    return Reply::Result(p.at(0)).After(std::chrono::milliseconds(p.at(1).to_number<int>()));
  });
  auto client = MustDial(server.Url());
  base::Result<json::value> slow;
  std::atomic<bool> slowDone = false;
  std::thread t([&] {
    slow = client->Call("echo", json::array{"slow", 2000});
    slowDone = true;
  });
  // Lets the slow request leave first. With about 1950 of its 2000 ms left, the fast call must
  // return while `slowDone` is still false.
  std::this_thread::sleep_for(50ms);
  auto fast = client->Call("echo", json::array{"fast", 0});
  // The fast answer is not held behind the slow one still outstanding.
  EXPECT_FALSE(slowDone);
  t.join();
  EXPECT_EQ(fast.value(), "fast");
  EXPECT_EQ(slow.value(), "slow");
}

// Follows the silence check through two connections. "eth_hang" times out with no message read, so
// the session counts as hung and "slow" dials a second one. That also times out in silence, but
// its late answer raises the count of messages read from 0 to 1, which clears the hung state, and
// "fast" stays on it.
TEST_P(StreamClientTest, TimedOutRequestAndItsLateAnswer) {
  server.On("eth_hang", [](const json::array&) { return Reply::Never(); });
  server.On("slow", [](const json::array&) { return Reply::Result("slow").After(300ms); });
  server.On("fast", [](const json::array&) { return Reply::Result("fast"); });
  auto client = MustDial(server.Url(), Options{.requestTimeout = 100ms});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->Call("eth_hang", {}).err.Message(), "request timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(client->Call("slow", {}).err.Message(), "request timed out");
  // "slow" answers 300 ms after its request and the caller gave up at 100 ms, so about 200 ms of
  // this sleep are margin.
  std::this_thread::sleep_for(400ms);  // the late answer has arrived and been dropped
  auto got = client->Call("fast", {});
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.value(), "fast");
  // The first connection stayed silent through a whole time-out and was
  // dialled again; the second one showed life with the late answer.
  EXPECT_EQ(server.Connections(), 2u);
}

TEST_P(StreamClientTest, NotificationsArriveInOrder) {
  // The first notification follows the answer at once: it must not be lost
  // to the caller still waking up.
  server.On("eth_subscribe", [](const json::array& p) {
    EXPECT_EQ(json::serialize(p), R"(["logs",{"address":["0xab"]}])");
    return Reply::Result("0xs1").Then(FakeServer::Notification("0xs1", 0));
  });
  auto client = MustDial(server.Url());
  Inbox inbox;
  auto sub = client->Subscribe("eth", json::array{"logs", json::object{{"address", {"0xab"}}}},
                               inbox.Sink());
  ASSERT_FALSE(sub.err) << sub.err.Message();
  EXPECT_EQ(sub.value()->Id(), "0xs1");
  // Number 0 came with the subscribe answer, so 1 to 99 bring the total to 100.
  for (int i = 1; i < 100; ++i) {
    server.Push(FakeServer::Notification("0xs1", i));
    // Two messages that must be dropped: one has an unknown subscription id, the other a known id
    // under a method that is not "eth_subscription". Numbers 0 to 50 fill got[0] to got[50], so a
    // stray delivery would show up at got[51].
    if (i == 50) {
      server.Push(FakeServer::Notification("0xother", -1));                   // not ours
      server.Push(FakeServer::Notification("0xs1", -2, "shh_subscription"));  // other namespace
    }
  }
  auto got = inbox.WaitFor(100);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], std::to_string(i));
  // WaitError gives an empty error both when the wait runs out on an open stream and when the
  // stream ended quietly; Ended tells the two apart.
  EXPECT_FALSE(sub.value()->Ended());
  EXPECT_FALSE(sub.value()->WaitError(10ms));
}

TEST_P(StreamClientTest, UnsubscribeStopsTheStream) {
  server.On("eth_subscribe", [](const json::array&) { return Reply::Result("0xs1"); });
  server.On("eth_unsubscribe", [](const json::array&) { return Reply::Result(true); });
  auto client = MustDial(server.Url());
  Inbox inbox;
  auto sub = client->Subscribe("eth", json::array{"newHeads"}, inbox.Sink()).value();
  ASSERT_TRUE(sub);
  server.Push(FakeServer::Notification("0xs1", 1));
  ASSERT_EQ(inbox.WaitFor(1).size(), 1u);
  sub->Unsubscribe();
  // The second call finds the stream already ending and returns before it sends anything.
  sub->Unsubscribe();
  EXPECT_TRUE(sub->Ended());
  EXPECT_FALSE(sub->WaitError(10ms));
  server.Push(FakeServer::Notification("0xs1", 2));
  // The answer follows the pushed notification on the same connection and the client reads in
  // order, so once this call returns, notification 2 has been handled and the count below is
  // final.
  ASSERT_FALSE(client->Call("eth_unsubscribe", json::array{"0xnone"}).err);  // a round trip
  EXPECT_EQ(inbox.Size(), 1u);
  auto reqs = server.Requests();
  ASSERT_GE(reqs.size(), 2u);
  // Request 0 is the subscribe; the "0xnone" call above comes after this one.
  EXPECT_EQ(reqs[1].method, "eth_unsubscribe");
  EXPECT_EQ(json::serialize(reqs[1].params), R"(["0xs1"])");
  // Dropping a live subscription unsubscribes too.
  server.On("eth_subscribe", [](const json::array&) { return Reply::Result("0xs2"); });
  {
    // The result holds the only handle, so the closing brace destroys it and its destructor
    // unsubscribes.
    auto second = client->Subscribe("eth", json::array{"newHeads"}, inbox.Sink());
    ASSERT_TRUE(second.ok()) << second.err.Message();
  }
  // Polled because the unsubscribe request is sent without waiting for an answer; until it
  // arrives, the last request is still the subscribe.
  EXPECT_TRUE(Eventually([&] {
    auto r = server.Requests();
    return r.back().method == "eth_unsubscribe" &&
           json::serialize(r.back().params) == R"(["0xs2"])";
  }));
}

TEST_P(StreamClientTest, LostConnectionFailsEverythingAndTheNextRequestDialsAgain) {
  server.On("eth_subscribe", [](const json::array&) { return Reply::Result("0xs1"); });
  server.On("eth_hang", [](const json::array&) { return Reply::Never(); });
  server.On("net_version", [](const json::array&) { return Reply::Result("1337"); });
  auto client = MustDial(server.Url());
  std::atomic<int> errors = 0;
  // A plain string is enough: onError returns before the stream counts as closed, so once
  // WaitError has reported the end, the write is over.
  std::string errorText;
  auto sub = client->Subscribe(
      "eth", json::array{"newHeads"}, [](const json::value&) {},
      [&](const base::Error& e) {
        errorText = e.Message();
        ++errors;
      });
  ASSERT_FALSE(sub.err);
  base::Result<json::value> hung;
  std::thread t([&] { hung = client->Call("eth_hang", {}); });
  // Both the subscribe and the hanging call have reached the server, so the drop hits a live
  // subscription and a waiting request at once.
  ASSERT_TRUE(Eventually([&] { return server.Requests().size() == 2; }));

  server.DropConnections();
  base::Error err = sub.value()->WaitError(5s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("connection lost: ")) << err.Message();
  t.join();
  // The session hands one and the same error to its pending calls and to its subscriptions.
  EXPECT_EQ(hung.err, err);
  EXPECT_TRUE(sub.value()->Ended());
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(errorText, err.Message());

  // The session is marked dead before any waiter wakes, so this call cannot pick the lost
  // connection again.
  auto again = client->Call("net_version", {});
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_EQ(again.value(), "1337");
  EXPECT_EQ(server.Connections(), 2u);
  // The subscribe took id 1 and the hanging call id 2. The counter belongs to the client and is
  // shared by its sessions, so a new connection does not start over.
  EXPECT_EQ(server.Requests().back().id, 3);  // ids go on counting
}

TEST_P(StreamClientTest, CallbacksMayUnsubscribeButNotWaitOnTheClient) {
  server.On("eth_subscribe", [](const json::array&) { return Reply::Result("0xs1"); });
  auto client = MustDial(server.Url());
  std::shared_ptr<Subscription> sub;
  std::mutex mu;
  base::Error fromCallback;
  std::atomic<int> calls = 0;
  std::unique_lock hold(mu);  // the callback waits until `sub` is set
  sub = client
            ->Subscribe("eth", json::array{"newHeads"},
                        [&](const json::value&) {
                          std::lock_guard lock(mu);
                          ++calls;
                          // Fails at once: the answer would have to be read by the very thread
                          // that is running this callback.
                          fromCallback = client->Call("net_version", {}).err;
                          // On the connection's thread Unsubscribe skips its wait for the delivery
                          // lock, which this thread already holds; waiting here would deadlock.
                          sub->Unsubscribe();
                        })
            .value();
  hold.unlock();
  ASSERT_TRUE(sub);
  server.Push(FakeServer::Notification("0xs1", 1));
  // Must not be delivered: the first callback has ended the stream by the time this one is
  // handled, so `calls` stays at 1.
  server.Push(FakeServer::Notification("0xs1", 2));
  EXPECT_TRUE(Eventually([&] { return sub->Ended(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 1);
  // Ended turns true while the callback may still be running; taking the lock makes the read of
  // `fromCallback` wait for it.
  std::lock_guard lock(mu);
  EXPECT_EQ(fromCallback.Message(),
            "a request from a notification callback would wait on its own reader");
}

TEST_P(StreamClientTest, RefusedSubscriptions) {
  auto client = MustDial(server.Url());
  server.On("eth_subscribe",
            [](const json::array&) { return Reply::Error(-32601, "notifications not supported"); });
  EXPECT_EQ(client->Subscribe("eth", json::array{"logs"}, [](const json::value&) {}).err.Message(),
            "notifications not supported");
  // A successful answer is not enough: the id must be a non-empty string. Anything else becomes an
  // error that quotes the value as JSON, here the bare 5.
  server.On("eth_subscribe", [](const json::array&) { return Reply::Result(5); });
  EXPECT_EQ(client->Subscribe("eth", json::array{"logs"}, [](const json::value&) {}).err.Message(),
            "invalid subscription id 5");
}

TEST_P(StreamClientTest, DestroyingTheClientEndsItsSubscriptions) {
  server.On("eth_subscribe", [](const json::array&) { return Reply::Result("0xs1"); });
  auto client = MustDial(server.Url());
  auto sub = client->Subscribe("eth", json::array{"newHeads"}, [](const json::value&) {}).value();
  ASSERT_TRUE(sub);
  client.reset();
  // The handle outlives the client because it shares the stream's state and holds the session only
  // weakly. The reset has already failed the stream, so this wait has nothing left to wait for.
  EXPECT_EQ(sub->WaitError(1s).Message(), "client closed");
  // The stream has already ended, so this returns before it looks for the session.
  sub->Unsubscribe();  // harmless
}

TEST_P(StreamClientTest, DestroyingTheClientWaitsForACallbackInProgress) {
  server.On("eth_subscribe", [](const json::array&) { return Reply::Result("0xs1"); });
  auto client = MustDial(server.Url());
  std::atomic<bool> inside = false, finished = false;
  auto sub = client
                 ->Subscribe("eth", json::array{"newHeads"},
                             [&](const json::value&) {
                               inside = true;
                               // Long enough that the reset below starts while the callback is
                               // still asleep; `finished` is then true only if the destructor
                               // waited.
                               std::this_thread::sleep_for(200ms);
                               finished = true;
                             })
                 .value();
  ASSERT_TRUE(sub);
  server.Push(FakeServer::Notification("0xs1", 1));
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  client.reset();
  EXPECT_TRUE(finished);
}

TEST_P(StreamClientTest, MessageLimit) {
  // 2000 characters, well over the limit of 1024 bytes set on the client.
  server.On("big", [](const json::array&) { return Reply::Result(json::string(2000, 'a')); });
  server.On("small", [](const json::array&) { return Reply::Result("a"); });
  auto client = MustDial(server.Url(), Options{.maxMessageBytes = 1024});
  auto got = client->Call("big", {});
  // Either wording passes; what matters is that the call fails instead of returning the oversized
  // text.
  EXPECT_TRUE(got.err.Message().starts_with("connection lost: ") ||
              got.err.Message() == "message larger than 1024 bytes")
      << got.err.Message();
  EXPECT_FALSE(client->Call("small", {}).err);  // on a new connection
}

TEST(WebSocketTls, VerifiesThePeerAndCarriesNotifications) {
  FakeServer server(Transport::kWebSocketTls);
  server.On("eth_subscribe", [](const json::array&) {
    return Reply::Result("0xs1").Then(FakeServer::Notification("0xs1", "0x1"));
  });
  // The host name is right here, but the certificate is not trusted yet, so `trust` must be
  // declared after this check.
  EXPECT_NE(Client::Dial(server.LocalhostUrl()).err.Message().find("certificate verify failed"),
            std::string::npos);
  testing::TrustFakeCertificate trust;
  EXPECT_NE(Client::Dial(server.Url()).err.Message().find("certificate verify failed"),
            std::string::npos);  // issued for "localhost" only
  auto client = MustDial(server.LocalhostUrl());
  Inbox inbox;
  auto sub = client->Subscribe("eth", json::array{"newHeads"}, inbox.Sink());
  ASSERT_FALSE(sub.err) << sub.err.Message();
  // The inbox stores serialized JSON, so the string value keeps its quotes.
  EXPECT_EQ(inbox.WaitFor(1), std::vector<std::string>{R"("0x1")"});
}

TEST(StreamDial, Failures) {
  RefusingPort refusing;
  std::string port = std::to_string(refusing.Port());
  // The expected text names the URL without its path "/x".
  EXPECT_EQ(
      Client::Dial("ws://127.0.0.1:" + port + "/x").err.Message(),
      "dial ws://127.0.0.1:" + port + ": dial tcp 127.0.0.1:" + port + ": Connection refused");
  // The socket's path stays out of messages.
  EXPECT_EQ(Client::Dial("/nonexistent/node.ipc").err.Message(),
            "dial unix ipc socket: No such file or directory");
  // "/tmp/" and 120 characters make 125 bytes, past the 107 that the message names.
  EXPECT_EQ(Client::Dial("/tmp/" + std::string(120, 'x')).err.Message(),
            "dial unix ipc socket: path longer than 107 bytes");
  // An HTTP server does not take the WebSocket upgrade.
  FakeServer http;
  std::string url = "ws://127.0.0.1:" + std::to_string(http.Port()) + "/";
  // The message drops the URL's trailing slash, hence the substr.
  EXPECT_TRUE(Client::Dial(url).err.Message().starts_with("dial " + url.substr(0, url.size() - 1) +
                                                          ": WebSocket handshake: "));
}

TEST(StreamDial, SilentPeerTimesOut) {
  asio::io_context ioc;
  // Port 0 lets the kernel pick a free one. The acceptor only listens and accept is never called,
  // so the connection opens and the wait falls in the WebSocket handshake, which the request
  // time-out must cover too.
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  // The kernel completes the TCP handshake; nobody ever answers.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Client::Dial(url, Options{.requestTimeout = 200ms}).err.Message(),
            "dial " + url.substr(0, url.size() - 1) + ": request timed out");
  // A loose bound for a 200 ms time-out, so that a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace rpc
