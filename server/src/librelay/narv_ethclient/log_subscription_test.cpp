// SubscribeFilterLogs over a WebSocket to the fake JSON-RPC server.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "librelay/narv_ethclient/narv_client.h"
#include "rpc/testing/fake_server.h"

namespace ethclient {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using rpc::testing::FakeServer;
using rpc::testing::Reply;
using rpc::testing::Transport;

const eth::Address kHub =
    eth::Address::FromHex("0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359").value();
const eth::Hash kTopic0 = eth::Hash::FromHex("0x" + std::string(63, '0') + "1").value();

// A complete log whose logIndex is `index`, so that a test can tell the logs apart and check their
// order.
json::object LogJson(int index) {
  return {{"address", kHub.Hex()},
          {"topics", json::array{kTopic0.Hex()}},
          {"data", "0x"},
          {"blockNumber", "0x1"},
          {"transactionHash", "0x" + std::string(64, 'a')},
          {"transactionIndex", "0x0"},
          {"blockHash", "0x" + std::string(64, 'b')},
          {"logIndex", eth::ToQuantity(static_cast<uint64_t>(index))},
          {"removed", false}};
}

/// Collects the logs handed to the sink.
class Inbox {
 public:
  // The function holds a plain pointer to this inbox, which must outlive the subscription that
  // uses it.
  std::function<void(const eth::Log&)> Sink() {
    return [this](const eth::Log& l) {
      std::lock_guard lock(mu_);
      logs_.push_back(l);
      cv_.notify_all();
    };
  }
  /// The logs once there are `n`, or what came within 5 s.
  std::vector<eth::Log> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // A timeout is not reported, so the caller has to check the size of what it gets. More than
    // `n` logs may come back too.
    cv_.wait_for(lock, 5s, [&] { return logs_.size() >= n; });
    return logs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<eth::Log> logs_;
};

// Runs a client against a fake server in the same process. Each subscription gets the id "0xs1"
// and log 0 at once, and the tests push further logs under that id.
class LogSubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.On("eth_subscribe", [](const json::array&) {
      // The first notification follows the answer at once.
      return Reply::Result("0xs1").Then(FakeServer::Notification("0xs1", LogJson(0)));
    });
    server_.On("eth_unsubscribe", [](const json::array&) { return Reply::Result(true); });
    auto c = NewEthClient(server_.Url(), 1);
    ASSERT_TRUE(c.ok()) << c.err.Message();
    client_ = c.value();
  }

  FakeServer server_{Transport::kWebSocket};
  std::shared_ptr<IClient> client_;
  Inbox inbox_;
};

TEST_F(LogSubscriptionTest, DeliversDecodedLogsInOrder) {
  eth::FilterQuery q;
  q.addresses = {kHub};
  q.topics = {{kTopic0}, {}};
  q.fromBlock = eth::BigInt(5);
  auto sub = client_->SubscribeFilterLogs(q, inbox_.Sink());
  ASSERT_TRUE(sub.ok()) << sub.err.Message();
  // Log 0 came from the subscribe handler, so these 19 make 20, and each log's index equals its
  // place in the inbox.
  for (int i = 1; i < 20; ++i) server_.Push(FakeServer::Notification("0xs1", LogJson(i)));
  auto got = inbox_.WaitFor(20);
  ASSERT_EQ(got.size(), 20u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].index, i);
  EXPECT_EQ(got[0].address, kHub);
  EXPECT_FALSE(sub.value()->Ended());
  // A wait that times out on a live stream gives no error, just as a stream ended by Unsubscribe
  // does below; only Ended() tells the two apart.
  EXPECT_FALSE(sub.value()->WaitError(10ms));

  auto requests = server_.Requests();
  ASSERT_GE(requests.size(), 1u);
  // The whole request text is compared: the empty second topic position is written as null, and
  // block 5 as "0x5".
  EXPECT_EQ(requests[0].body,
            R"({"jsonrpc":"2.0","id":1,"method":"eth_subscribe","params":["logs",{"address":[")" +
                kHub.Hex() + R"("],"topics":[[")" + kTopic0.Hex() +
                R"("],null],"fromBlock":"0x5"}]})");

  sub.value()->Unsubscribe();
  EXPECT_TRUE(sub.value()->Ended());
  EXPECT_FALSE(sub.value()->WaitError(10ms));
}

TEST_F(LogSubscriptionTest, MalformedNotificationEndsTheStream) {
  auto sub = client_->SubscribeFilterLogs({}, inbox_.Sink());
  ASSERT_TRUE(sub.ok()) << sub.err.Message();
  json::object bad = LogJson(1);
  // One digit is half a byte, so decoding the data field fails.
  bad["data"] = "0x1";
  server_.Push(FakeServer::Notification("0xs1", bad));
  server_.Push(FakeServer::Notification("0xs1", LogJson(2)));
  base::Error err = sub.value()->WaitError(5s);
  EXPECT_EQ(err.Message(), R"(invalid log: field "data": hex string of odd length)");
  EXPECT_TRUE(sub.value()->Ended());
  // The log after the bad one never reaches the sink.
  ASSERT_FALSE(client_->BalanceAt(kHub, {}).err.Message().empty());  // a round trip
  // The one log is log 0 from the subscribe handler. WaitFor(1) returns as soon as one log is
  // there, so it is the call before it that gives log 2 time to arrive.
  EXPECT_EQ(inbox_.WaitFor(1).size(), 1u);
}

TEST_F(LogSubscriptionTest, LostConnectionEndsTheStream) {
  auto sub = client_->SubscribeFilterLogs({}, inbox_.Sink());
  ASSERT_TRUE(sub.ok()) << sub.err.Message();
  // Waits for log 0, so that the stream is known to be delivering before the connection is
  // dropped.
  ASSERT_EQ(inbox_.WaitFor(1).size(), 1u);
  // The end is told to whoever asked, on the thread that saw it, with the
  // failure: what a watch above relies on instead of polling.
  std::mutex mu;
  // Guarded by `mu`, since the first callback runs on the thread that saw the loss and the late
  // one on this thread.
  std::vector<std::string> ends;
  sub.value()->OnEnd([&](const base::Error& e) {
    std::lock_guard lock(mu);
    ends.push_back(e.Message());
  });
  server_.DropConnections();
  base::Error err = sub.value()->WaitError(5s);
  EXPECT_TRUE(err.Message().starts_with("connection lost")) << err.Message();
  EXPECT_TRUE(sub.value()->Ended());
  sub.value()->OnEnd([&](const base::Error& e) {  // after the end: at once
    std::lock_guard lock(mu);
    ends.push_back("late " + e.Message());
  });
  sub.value()->Unsubscribe();  // keeps the failure
  // The end is already recorded, so a wait of zero still returns the failure.
  EXPECT_EQ(sub.value()->WaitError(0ms), err);
  std::lock_guard lock(mu);
  EXPECT_EQ(ends, (std::vector<std::string>{err.Message(), "late " + err.Message()}));
}

TEST_F(LogSubscriptionTest, UnsubscribeEndsTheStreamWithoutError) {
  auto sub = client_->SubscribeFilterLogs({}, inbox_.Sink());
  ASSERT_TRUE(sub.ok()) << sub.err.Message();
  int ends = 0;
  // Starts as an error, so that the last check passes only if the callback ran and was given an
  // empty one.
  base::Error seen(std::string("not called"));
  sub.value()->OnEnd([&](const base::Error& e) {
    ++ends;
    seen = e;
  });
  sub.value()->Unsubscribe();
  // Repeating the call must not run the callback again. The destructor of the subscription makes a
  // further call when `sub` goes.
  sub.value()->Unsubscribe();
  EXPECT_EQ(ends, 1);  // on this thread, once
  EXPECT_FALSE(seen);
}

}  // namespace
}  // namespace ethclient
