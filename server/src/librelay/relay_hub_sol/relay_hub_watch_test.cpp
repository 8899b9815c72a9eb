// A watch of the hub binding over a real node client on a WebSocket (the
// fake JSON-RPC server): the records it hands on, and that a watch whose
// reader falls behind fails instead of holding up the connection's reader,
// so other requests on the same connection are still answered. Run under
// ThreadSanitizer too (label concurrency).

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>

#include "eth/abi/encode.h"
#include "eth/hex.h"
#include "librelay/narv_ethclient/narv_client.h"
#include "librelay/relay_hub_sol/relay_hub.h"
#include "rpc/testing/fake_server.h"

namespace relayhub {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using rpc::testing::FakeServer;
using rpc::testing::Reply;
using rpc::testing::Transport;

const eth::Address kHub = eth::Address::RightAligned(eth::Bytes{0xc0, 0xde});
const eth::Address kRelay = eth::Address::RightAligned(eth::Bytes{0x0e, 0x1a, 0x70});

class WatchOverWsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.On("eth_subscribe", [](const json::array&) { return Reply::Result("0xs1"); });
    server_.On("eth_unsubscribe", [this](const json::array&) {
      ++unsubscribes_;
      return Reply::Result(true);
    });
    server_.On("net_version", [](const json::array&) { return Reply::Result("1337"); });
    auto c = ethclient::NewEthClient(server_.Url(), 1);
    ASSERT_TRUE(c.ok()) << c.err.Message();
    client_ = c.value();
    auto hub = NewIRelayHub(kHub, client_);
    ASSERT_TRUE(hub.ok()) << hub.err.Message();
    hub_ = hub.value();
  }

  /// The notification of an Unstaked log of kRelay with stake `i`.
  std::string UnstakedNotification(uint64_t i) const {
    const auto& ev = *hub_->IRelayHubFilterer::contract->abi().FindEvent("Unstaked");
    auto enc = eth::abi::EncodeLog(ev, {kRelay, eth::BigInt(i)});
    EXPECT_TRUE(enc.ok());
    json::array topics;
    for (const auto& t : enc.value().topics) topics.push_back(json::string(t.Hex()));
    json::object log{{"address", kHub.Hex()},
                     {"topics", topics},
                     {"data", eth::Hex(enc.value().data)},
                     {"blockNumber", eth::ToQuantity(i + 1)},
                     {"transactionHash", "0x" + std::string(64, 'a')},
                     {"transactionIndex", "0x0"},
                     {"blockHash", "0x" + std::string(64, 'b')},
                     {"logIndex", eth::ToQuantity(i)},
                     {"removed", false}};
    return FakeServer::Notification("0xs1", log);
  }

  FakeServer server_{Transport::kWebSocket};
  std::atomic<int> unsubscribes_{0};
  std::shared_ptr<ethclient::IClient> client_;
  std::shared_ptr<IRelayHub> hub_;
};

TEST_F(WatchOverWsTest, DeliversRecordsUntilUnsubscribed) {
  auto sink = std::make_shared<bind::Queue<IRelayHubUnstaked>>();
  auto sub = hub_->WatchUnstaked({}, sink, {kRelay});
  ASSERT_TRUE(sub.ok()) << sub.err.Message();
  for (uint64_t i = 0; i < 20; ++i) server_.Push(UnstakedNotification(i));
  for (uint64_t i = 0; i < 20; ++i) {
    auto rec = sink->PopFor({}, 10s);
    ASSERT_TRUE(rec) << i << " " << sub.value()->WaitError(0ms).Message();
    EXPECT_EQ(rec->Stake, i);
    EXPECT_EQ(rec->Relay, kRelay);
    EXPECT_EQ(rec->Raw.blockNumber, i + 1);
  }
  EXPECT_FALSE(sub.value()->Ended());
  sub.value()->Unsubscribe();
  EXPECT_TRUE(sub.value()->Ended());
  EXPECT_FALSE(sub.value()->WaitError(0ms));
  EXPECT_EQ(client_->NetworkID().value(), 1337);  // a round trip: the unsubscribe went first
  EXPECT_EQ(unsubscribes_.load(), 1);
}

TEST_F(WatchOverWsTest, ReaderThatFallsBehindFailsTheWatchNotTheConnection) {
  auto sink = std::make_shared<bind::Queue<IRelayHubUnstaked>>(2);
  auto sub = hub_->WatchUnstaked({}, sink, {kRelay});
  ASSERT_TRUE(sub.ok()) << sub.err.Message();
  // Nobody reads the sink. More logs than any queue between the node and
  // the sink holds: a reader thread that waited for room would leave the
  // request below unanswered until its time-out.
  for (uint64_t i = 0; i < 300; ++i) server_.Push(UnstakedNotification(i));
  EXPECT_EQ(sub.value()->WaitError(30s).Message(), "watch: sink full");
  auto id = client_->NetworkID();
  ASSERT_TRUE(id.ok()) << id.err.Message();
  EXPECT_EQ(id.value(), 1337);
  EXPECT_EQ(unsubscribes_.load(), 1);  // the failed watch ended its node subscription
  EXPECT_EQ(sink->TryPop()->Stake, 0);
  EXPECT_EQ(sink->TryPop()->Stake, 1);
  EXPECT_FALSE(sink->TryPop());
}

TEST_F(WatchOverWsTest, LostConnectionEndsTheWatchWithItsError) {
  auto sink = std::make_shared<bind::Queue<IRelayHubUnstaked>>();
  auto sub = hub_->WatchUnstaked({}, sink, {kRelay});
  ASSERT_TRUE(sub.ok()) << sub.err.Message();
  server_.Push(UnstakedNotification(7));
  ASSERT_TRUE(sink->PopFor({}, 10s));
  server_.DropConnections();
  base::Error err = sub.value()->WaitError(30s);
  EXPECT_TRUE(err.Message().starts_with("connection lost")) << err.Message();
  EXPECT_TRUE(sub.value()->Ended());
}

}  // namespace
}  // namespace relayhub
