// The relay's standing on the hub, its registration, its removal by the
// owner and the return of its balance, against a scripted node behind the
// real node client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eth/hex.h"
#include "eth/keccak.h"
#include "eth/signer.h"
#include "librelay/narv_ethclient/testing/transaction_json.h"
#include "librelay/relay_server/nonce.h"
#include "librelay/relay_server/relay_server.h"
#include "librelay/relay_server/testing/engine_test_util.h"
#include "librelay/relay_server/testing/fake_chain.h"
#include "librelay/relay_server/testing/fake_node.h"
#include "librelay/relay_server/testing/fake_node_fixture.h"
#include "librelay/relay_server/testing/relay_server_test_peer.h"
#include "librelay/relay_server/testing/stepping_clock.h"
#include "librelay/txstore/testing/memory_store.h"
#include "utils/testing/log_capture.h"

namespace relay {
namespace {

using ::testing::ElementsAre;
using testing::FakeChain;
using testing::FakeNode;
using testing::ServerOptions;
using txstore::testing::MemoryStore;
using utils::testing::LogCapture;

const eth::BigInt kGwei = 1000000000;
const eth::BigInt kEther = kGwei * kGwei;
const eth::Address kOwner =
    eth::Address::FromHex("0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266").value();
const eth::Address kOther =
    eth::Address::FromHex("0x70997970c51812dc3a010c7d01b50e0d17dc79c8").value();
const std::string kNoRegistration = "Could not receive RelayAdded() events for our relay";

eth::Address RelayAddress() {
  return testing::FakeRelayKey().ToAddress();
}

// ABI words, written out independently of our codec.
std::string Word(const eth::BigInt& v) {
  std::string digits = eth::HexNoPrefix(eth::ToBigEndian(v));
  return std::string(64 - digits.size(), '0') + digits;
}
std::string Word(const eth::Address& a) {
  return Word(eth::FromBigEndian(a));
}
eth::Bytes Words(const std::string& digits) {
  return eth::DecodeHexNoPrefix(digits).value();
}
std::string StringTail(const std::string& s) {
  std::string digits =
      eth::HexNoPrefix(eth::BytesView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  digits.append((64 - digits.size() % 64) % 64, '0');
  return Word(s.size()) + digits;
}
std::string Selector(std::string_view signature) {
  return eth::HexNoPrefix(eth::Keccak256(signature)).substr(0, 8);
}

class RegistrationTest : public testing::FakeNodeServerTest {
 protected:
  RegistrationTest() { testing::SetNonceCounter(0); }

  void SetGetRelay(const eth::BigInt& stake, const eth::Address& owner) {
    node_.SetView("getRelay", "0x" + Word(stake) + Word(3600) + Word(0) + Word(owner) + Word(1));
  }
  // A RelayAdded log of the hub at `block`.
  static boost::json::object RelayAdded(uint64_t block, const eth::Address& relay,
                                        const eth::BigInt& fee, const eth::BigInt& stake,
                                        const std::string& url) {
    return FakeChain::Log(
        testing::FakeHubAddress(), block,
        {FakeChain::Topic("RelayAdded(address,address,uint256,uint256,uint256,string)"),
         FakeChain::Topic(relay), FakeChain::Topic(kOwner)},
        Words(Word(fee) + Word(stake) + Word(3600) + Word(0x80) + StringTail(url)));
  }
};

// ---- IsStaked ---------------------------------------------------------------

TEST_F(RegistrationTest, IsStakedAdoptsTheHubsOwnerOnlyWhileNoneIsKnown) {
  struct Case {
    const char* name;
    eth::Address configured;
    eth::BigInt stake;
    bool staked;
    eth::Address ownerAfter;
    std::vector<std::string> lines;
    std::vector<std::string> linesAgain;  // added by the second call
    eth::BigInt stakeAmount = kEther;
  };
  const std::string halfStake =
      "Stake of 500000000000000000 wei is below StakeAmount of 1000000000000000000 wei: not "
      "registering until the owner adds to it";
  const std::vector<Case> cases = {
      {"not staked", eth::Address(), 0, false, eth::Address(), {}, {}},
      {"one wei of a StakeAmount of one",
       eth::Address(),
       1,
       true,
       kOwner,
       {"Got staked for the first time, setting owner", "Owner is " + eth::Checksum(kOwner),
        "Stake: 1"},
       {},
       1},
      // Registering would pay for a registration that never counts.
      {"half of StakeAmount",
       eth::Address(),
       kEther / 2,
       false,
       kOwner,
       {"Got staked for the first time, setting owner", "Owner is " + eth::Checksum(kOwner),
        "Stake: 500000000000000000", halfStake},
       {halfStake}},
      {"exactly StakeAmount", kOther, kEther, true, kOther, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetGetRelay(c.stake, kOwner);
    ServerOptions o;
    o.owner = c.configured;
    o.stake = c.stakeAmount;
    auto server = Server(o);
    LogCapture logs;
    auto r = server->IsStaked();
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value(), c.staked);
    EXPECT_EQ(testing::RelayServerTestPeer(*server).Owner(), c.ownerAfter);
    EXPECT_EQ(logs.Lines(), c.lines);

    // A second positive answer, even naming another owner, changes nothing.
    SetGetRelay(c.stake, kOther);
    auto again = server->IsStaked();
    ASSERT_FALSE(again.err);
    EXPECT_EQ(testing::RelayServerTestPeer(*server).Owner(), c.ownerAfter);
    std::vector<std::string> all = c.lines;
    all.insert(all.end(), c.linesAgain.begin(), c.linesAgain.end());
    EXPECT_EQ(logs.Lines(), all);
  }
}

TEST_F(RegistrationTest, IsStakedAsksAsTheRelayAtTheLatestBlock) {
  SetGetRelay(1, kOwner);
  auto server = Server();
  ASSERT_FALSE(server->IsStaked().err);
  auto calls = chain_.Params("eth_call");
  ASSERT_EQ(calls.size(), 1u);
  const auto& msg = calls[0].at(0).as_object();
  EXPECT_EQ(eth::AddressFromRpc(msg.at("from").as_string()).value(), RelayAddress());
  EXPECT_EQ(eth::AddressFromRpc(msg.at("to").as_string()).value(), testing::FakeHubAddress());
  EXPECT_EQ(eth::DecodeHex(msg.at("data").as_string()).value(),
            Words(Selector("getRelay(address)") + Word(RelayAddress())));
  EXPECT_EQ(calls[0].at(1).as_string(), "latest");
}

TEST_F(RegistrationTest, IsStakedLogsAndReturnsTheCallsError) {
  node_.FailView("getRelay", "execution reverted");
  auto server = Server();
  LogCapture logs;
  auto r = server->IsStaked();
  ASSERT_TRUE(r.err);
  EXPECT_THAT(logs.Lines(), ElementsAre(r.err.Message()));
  EXPECT_EQ(testing::RelayServerTestPeer(*server).Owner(), eth::Address());
}

// ---- IsRemoved, IsUnstaked --------------------------------------------------

// The blocks of each eth_getLogs query, in order.
std::vector<std::pair<uint64_t, uint64_t>> Ranges(const FakeChain& chain) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& p : chain.Params("eth_getLogs")) {
    const auto& q = p.at(0).as_object();
    out.emplace_back(eth::Uint64FromQuantity(std::string(q.at("fromBlock").as_string())).value(),
                     eth::Uint64FromQuantity(std::string(q.at("toBlock").as_string())).value());
  }
  return out;
}

boost::json::object RelayEvent(const char* event, uint64_t block) {
  return FakeChain::Log(testing::FakeHubAddress(), block,
                        {FakeChain::Topic(event), FakeChain::Topic(RelayAddress())},
                        Words(Word(12345)));
}
const char* const kRemoved = "RelayRemoved(address,uint256)";
const char* const kUnstaked = "Unstaked(address,uint256)";

// A node that refuses ranges over 1,000 blocks, on a chain of thousands: the
// relay finds its latest registration searching back, then scans forward
// from there, each query within the bound and covering only new blocks.
TEST_F(RegistrationTest, RemovalAndUnstakeAreScannedForwardInBoundedRanges) {
  chain_.AnswerLogsByQuery(/*maxRange=*/1000);
  chain_.SetLatest(3500);
  chain_.SetLatestNonce(4);  // the relay has sent transactions: it registered
  chain_.SetLogs({RelayAdded(1200, RelayAddress(), 10, kEther, "http://relay.test:8090"),
                  RelayAdded(1300, kOther, 10, kEther, "http://other.test"),
                  RelayEvent(kRemoved, 3000)});
  ServerOptions o;
  o.logBlockRange = 1000;
  auto server = Server(o);

  auto removed = server->IsRemoved();
  ASSERT_FALSE(removed.err) << removed.err.Message();
  EXPECT_TRUE(removed.value());
  using R = std::pair<uint64_t, uint64_t>;
  EXPECT_THAT(Ranges(chain_), ElementsAre(R{2501, 3500}, R{1501, 2500}, R{501, 1500}, R{501, 1500},
                                          R{1501, 2500}, R{2501, 3500}));
  auto unstaked = server->IsUnstaked();
  ASSERT_FALSE(unstaked.err);
  EXPECT_FALSE(unstaked.value());
  EXPECT_EQ(Ranges(chain_).size(), 6u);  // no new block, no new query

  chain_.SetLogs({RelayAdded(1200, RelayAddress(), 10, kEther, "http://relay.test:8090"),
                  RelayEvent(kRemoved, 3000), RelayEvent(kUnstaked, 3600)});
  chain_.SetLatest(3700);
  unstaked = server->IsUnstaked();
  ASSERT_FALSE(unstaked.err);
  EXPECT_TRUE(unstaked.value());
  EXPECT_EQ(Ranges(chain_).back(), (R{3501, 3700}));
  EXPECT_EQ(chain_.RangeRefusals(), 0);

  // What was seen stays seen, and each query asks for the relay's events
  // only.
  EXPECT_TRUE(server->IsRemoved().value());
  const boost::json::object q = chain_.Params("eth_getLogs").back().at(0).as_object();
  const auto& topics = q.at("topics").as_array();
  ASSERT_EQ(topics.size(), 2u);
  EXPECT_EQ(topics[0].as_array().size(), 4u);
  EXPECT_EQ(topics[1].is_array() ? topics[1].as_array().at(0) : topics[1],
            boost::json::value(FakeChain::Topic(RelayAddress()).Hex()));
}

TEST_F(RegistrationTest, ARelayThatNeverSentATransactionScansFromTheLatestBlock) {
  chain_.AnswerLogsByQuery(1000);
  chain_.SetLatest(900000);
  chain_.SetLatestNonce(0);
  auto server = Server();
  auto removed = server->IsRemoved();
  ASSERT_FALSE(removed.err) << removed.err.Message();
  EXPECT_FALSE(removed.value());
  using R = std::pair<uint64_t, uint64_t>;
  EXPECT_THAT(Ranges(chain_), ElementsAre(R{900000, 900000}));
  chain_.SetLatest(900010);
  chain_.SetLogs({RelayEvent(kRemoved, 900005)});
  EXPECT_TRUE(server->IsRemoved().value());
  EXPECT_EQ(Ranges(chain_).back(), (R{900001, 900010}));
}

TEST_F(RegistrationTest, AFailedLogQueryIsLoggedAndScannedAgain) {
  chain_.AnswerLogsByQuery();
  chain_.SetLatest(100);
  chain_.SetLatestNonce(0);
  auto server = Server();
  ASSERT_FALSE(server->IsRemoved().err);
  chain_.SetLatest(200);
  chain_.FailLogs("query timeout");
  {
    LogCapture logs;
    auto failed = server->IsUnstaked();
    EXPECT_EQ(failed.err.Message(), "query timeout");
    EXPECT_THAT(logs.Lines(), ElementsAre("query timeout"));
  }
  chain_.FailLogs("");
  chain_.SetLogs({RelayEvent(kUnstaked, 150)});
  EXPECT_TRUE(server->IsUnstaked().value());
}

// ---- RegistrationDate ---------------------------------------------------------

TEST_F(RegistrationTest, RegistrationWindowStartsRegistrationBlockRateBack) {
  struct Case {
    uint64_t latest;
    const char* from;
  };
  // RegistrationBlockRate 5800.
  for (const Case& c :
       {Case{5000, "0x0"}, Case{5800, "0x0"}, Case{5801, "0x1"}, Case{10000, "0x1068"}}) {
    SCOPED_TRACE(c.latest);
    FakeNode node;
    FakeChain chain(node);
    chain.SetLatest(c.latest);
    auto server = testing::NewServerFor(node.Url(), store_, {});
    auto r = server->RegistrationDate();
    EXPECT_EQ(r.err.Message(), kNoRegistration);
    EXPECT_TRUE(r.err.Is(base::ErrorKind::kNoRegistration));
    // The window in queries of at most 2,000 blocks (LogBlockRange), in
    // order and without gaps.
    auto queries = chain.Params("eth_getLogs");
    ASSERT_FALSE(queries.empty());
    EXPECT_EQ(queries.front().at(0).at("fromBlock").as_string(), c.from);
    EXPECT_EQ(queries.back().at(0).at("toBlock").as_string(), eth::ToQuantity(c.latest));
    auto ranges = Ranges(chain);
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_LE(ranges[i].second - ranges[i].first + 1, 2000u);
      if (i > 0) {
        EXPECT_EQ(ranges[i].first, ranges[i - 1].second + 1);
      }
    }
  }
}

// The oldest registration in the window is found in the first range that
// holds one; later ranges are not asked.
TEST_F(RegistrationTest, RegistrationWindowIsReadOldestRangeFirst) {
  chain_.AnswerLogsByQuery(1000);
  chain_.SetLatest(10000);
  chain_.SetBlockTime(6500, 1234567890);
  chain_.SetLogs({RelayAdded(6500, RelayAddress(), 10, kEther, "http://relay.test:8090"),
                  RelayAdded(9000, RelayAddress(), 11, kEther, "http://relay.test:8090")});
  ServerOptions o;
  o.logBlockRange = 1000;
  auto server = Server(o);
  auto date = server->RegistrationDate();
  ASSERT_FALSE(date.err) << date.err.Message();
  EXPECT_EQ(date.value(), 1234567890);
  using R = std::pair<uint64_t, uint64_t>;
  EXPECT_THAT(Ranges(chain_), ElementsAre(R{4200, 5199}, R{5200, 6199}, R{6200, 7199}));
}

// A time stamp at 2^63 or above is no date (a signed 64-bit number would
// turn it negative).
TEST_F(RegistrationTest, RegistrationDateRefusesAnOutOfRangeTimeStamp) {
  chain_.SetLatest(5000);
  chain_.SetBlockTime(4321, uint64_t{1} << 63);
  chain_.SetLogs({RelayAdded(4321, RelayAddress(), 10, kEther, "http://relay.test:8090")});
  auto server = Server();
  LogCapture logs;
  auto date = server->RegistrationDate();
  EXPECT_EQ(date.err.Message(), "block 4321 has an out-of-range time stamp 9223372036854775808");
  EXPECT_THAT(logs.Lines(), ElementsAre(date.err.Message()));
}

TEST_F(RegistrationTest, RegistrationDateIsTheOldestMatchingRegistrationsBlockTime) {
  const std::string url = "http://relay.test:8090";
  const eth::BigInt stake = kEther;  // the server's StakeAmount
  struct Case {
    const char* name;
    boost::json::array logs;
    bool found;
  };
  const std::vector<Case> cases = {
      {"none", {}, false},
      {"matching", {RelayAdded(4321, RelayAddress(), 10, stake, url)}, true},
      {"more stake than asked", {RelayAdded(4321, RelayAddress(), 10, stake + 1, url)}, true},
      {"another relay", {RelayAdded(4321, kOther, 10, stake, url)}, false},
      {"other fee", {RelayAdded(4321, RelayAddress(), 11, stake, url)}, false},
      {"less stake", {RelayAdded(4321, RelayAddress(), 10, stake - 1, url)}, false},
      {"other url", {RelayAdded(4321, RelayAddress(), 10, stake, url + "/")}, false},
      {"oldest has an older fee",
       {RelayAdded(4321, RelayAddress(), 9, stake, url),
        RelayAdded(4400, RelayAddress(), 10, stake, url)},
       false},
      {"oldest matches",
       {RelayAdded(4321, RelayAddress(), 10, stake, url),
        RelayAdded(4400, RelayAddress(), 9, stake, url)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node;
    FakeChain chain(node);
    chain.SetLatest(5000);
    chain.SetBlockTime(4321, 1234567890);
    chain.SetLogs(c.logs);
    auto server = testing::NewServerFor(node.Url(), store_, {});
    LogCapture logs;
    auto r = server->RegistrationDate();
    EXPECT_TRUE(logs.Lines().empty());
    if (c.found) {
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.value(), 1234567890);
      auto headers = chain.Params("eth_getBlockByNumber");
      ASSERT_EQ(headers.size(), 2u);
      EXPECT_EQ(headers[0].at(0).as_string(), "latest");
      EXPECT_EQ(headers[1].at(0).as_string(), "0x10e1");  // 4321
    } else {
      EXPECT_EQ(r.err.Message(), kNoRegistration);
      EXPECT_TRUE(r.err.Is(base::ErrorKind::kNoRegistration));
      EXPECT_EQ(chain.Params("eth_getBlockByNumber").size(), 1u);
    }
  }
}

TEST_F(RegistrationTest, RegistrationDateLogsNodeFailures) {
  const std::string url = "http://relay.test:8090";
  struct Case {
    const char* name;
    std::function<void(FakeChain&)> fail;
  };
  const std::vector<Case> cases = {
      {"latest header", [](FakeChain& c) { c.FailBlocks("no head"); }},
      {"log query", [](FakeChain& c) { c.FailLogs("too many results"); }},
      // The event's block lies beyond the head: the node has no header for it.
      {"event's header",
       [&](FakeChain& c) { c.SetLogs({RelayAdded(6000, RelayAddress(), 10, kEther, url)}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node;
    FakeChain chain(node);
    chain.SetLatest(5000);
    c.fail(chain);
    auto server = testing::NewServerFor(node.Url(), store_, {});
    LogCapture logs;
    auto r = server->RegistrationDate();
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Message(), kNoRegistration);
    EXPECT_FALSE(r.err.Is(base::ErrorKind::kNoRegistration));
    EXPECT_THAT(logs.Lines(), ElementsAre(r.err.Message()));
  }
}

// Whether the registration leaves the window within a horizon, at the pace
// the window's time stamps show: the chain's latest block is 10000.
TEST_F(RegistrationTest, RegistrationLapsesWithinTheHorizonAtTheChainsPace) {
  struct Case {
    const char* name;
    uint64_t rate;        // RegistrationBlockRate
    uint64_t registered;  // the registration's block; the latest is 10000
    uint64_t windowSpan;  // seconds from the window's first block to the latest; 0: they go back
    bool lapses;          // within two hours
  };
  const std::vector<Case> cases = {
      {"registered lately: 5700 blocks, 19 h left", 5800, 9900, 5800 * 12, false},
      {"500 blocks, 100 min left", 5800, 4700, 5800 * 12, true},
      {"600 blocks, exactly the horizon", 5800, 4800, 5800 * 12, true},
      {"601 blocks, 12 s past the horizon", 5800, 4801, 5800 * 12, false},
      // A fast chain with a small window: a registration of this very block
      // is out of the window in 100 s, long before the next check.
      {"fast chain, registered at the latest block", 100, 10000, 100, true},
      {"slow chain, 100 blocks of 2 min", 100, 10000, 100 * 120, false},
      // Time stamps going backwards tell no pace: one block a second.
      {"time stamps backwards", 5800, 9900, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node;
    FakeChain chain(node);
    chain.SetLatest(10000);
    const uint64_t start = 10000 - c.rate;
    chain.SetBlockTime(start, 1'700'000'000);
    chain.SetBlockTime(10000, c.windowSpan == 0 ? 1'600'000'000 : 1'700'000'000 + c.windowSpan);
    chain.SetLogs({RelayAdded(c.registered, RelayAddress(), 10, kEther, "http://relay.test:8090")});
    ServerOptions o;
    o.registrationBlockRate = c.rate;
    auto server = testing::NewServerFor(node.Url(), store_, o);
    LogCapture logs;
    auto lapses = server->RegistrationLapsesWithin(std::chrono::hours(2));
    ASSERT_FALSE(lapses.err) << lapses.err.Message();
    EXPECT_EQ(lapses.value(), c.lapses);
    EXPECT_TRUE(logs.Lines().empty());
  }
}

TEST_F(RegistrationTest, RegistrationLapsesWithinReportsNodeFailures) {
  chain_.SetLatest(10000);
  chain_.SetLogs({RelayAdded(9000, RelayAddress(), 10, kEther, "http://relay.test:8090")});
  auto server = Server();
  LogCapture logs;
  chain_.FailBlocks("no head");
  auto lapses = server->RegistrationLapsesWithin(std::chrono::hours(2));
  EXPECT_EQ(lapses.err.Message(), "no head");
  EXPECT_THAT(logs.Lines(), ElementsAre("no head"));
  // No registration in the window is an error too, not a "no".
  chain_.FailBlocks("");
  chain_.SetLogs({});
  EXPECT_EQ(server->RegistrationLapsesWithin(std::chrono::hours(2)).err.Message(), kNoRegistration);
}

// ---- registration transaction -------------------------------------------------

TEST_F(RegistrationTest, RegistrationIsSentAtTheNodesPriceAndEstimateAndStored) {
  chain_.SetPendingNonce(7);
  node_.SetGasPrice(1000);
  auto server = Server();
  ASSERT_FALSE(server->RefreshGasPrice());  // the relay's own price: 1100
  LogCapture logs;
  auto sent = testing::RelayServerTestPeer(*server).SendRegisterTransaction();
  ASSERT_FALSE(sent.err) << sent.err.Message();
  ASSERT_TRUE(sent.value);
  const eth::Transaction& tx = *sent.value;

  ASSERT_EQ(node_.Sent().size(), 1u);
  EXPECT_EQ(node_.Sent()[0], tx);
  EXPECT_EQ(tx.nonce, 7u);
  EXPECT_EQ(tx.to, testing::FakeHubAddress());
  EXPECT_EQ(tx.value, 0);
  EXPECT_EQ(tx.gasPrice, 1000);
  EXPECT_EQ(tx.data, Words(Selector("registerRelay(uint256,string)") + Word(10) + Word(0x40) +
                           StringTail("http://relay.test:8090")));
  EXPECT_EQ(eth::RecoverSender(tx).value(), RelayAddress());
  EXPECT_TRUE(tx.v == 27 || tx.v == 28);
  ASSERT_EQ(store_->Entries().size(), 1u);
  EXPECT_EQ(static_cast<const eth::Transaction&>(store_->Entries()[0]), tx);
  EXPECT_EQ(nonceCounter.load(), 8u);

  const std::string description =
      "RegisterRelay(address=" + eth::Checksum(testing::FakeHubAddress()) +
      ", url=http://relay.test:8090)";
  auto lines = logs.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], description + " tx sending");
}

TEST_F(RegistrationTest, RegisterRelayWaitsForTheReceipt) {
  auto server = Server();
  EXPECT_FALSE(server->RegisterRelay());
  EXPECT_FALSE(chain_.Params("eth_getTransactionReceipt").empty());

  chain_.SetReceiptStatus(0);
  EXPECT_TRUE(server->RegisterRelay());
}

// A registration the store refused to record: the error at once, without
// waiting for a receipt.
TEST_F(RegistrationTest, RegisterRelayReturnsTheStoresErrorWithoutWaiting) {
  store_->Refuse("SaveTransaction", "disk full");
  store_->Refuse("ReplaceTransaction", "disk full");
  auto server = Server();
  base::Error err = server->RegisterRelay();
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_TRUE(chain_.Params("eth_getTransactionReceipt").empty());
}

// ---- removal by the owner -----------------------------------------------------

TEST_F(RegistrationTest, RemovalIsTheOwnersTransactionOutsideTheRelaysNonceAndStore) {
  const eth::PrivateKey ownerKey = eth::PrivateKey::Generate().value();
  chain_.SetPendingNonce(3);  // the owner's pending nonce
  testing::SetNonceCounter(42);
  auto server = Server();
  const std::string description =
      "RemoveRelayByOwner(address=" + eth::Checksum(RelayAddress()) + ")";

  LogCapture logs;
  // Sent while another thread holds the relay's nonce lock: the removal
  // does not wait for it.
  base::Result<eth::Transaction> sent;
  {
    std::unique_lock held(nonceLock);
    auto removal = std::async(std::launch::async, [&] {
      return testing::RelayServerTestPeer(*server).SendRemoveTransaction(ownerKey);
    });
    const bool ready = removal.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    held.unlock();  // lets a removal that waits for the lock end, so the test ends
    EXPECT_TRUE(ready) << "the removal waited for the nonce lock";
    sent = removal.get();
  }
  ASSERT_FALSE(sent.err) << sent.err.Message();
  const eth::Transaction& tx = sent.value();
  EXPECT_EQ(tx.nonce, 3u);
  EXPECT_EQ(tx.to, testing::FakeHubAddress());
  EXPECT_EQ(tx.gasPrice, 1000);
  EXPECT_EQ(tx.data, Words(Selector("removeRelayByOwner(address)") + Word(RelayAddress())));
  EXPECT_EQ(eth::RecoverSender(tx).value(), ownerKey.ToAddress());
  EXPECT_EQ(store_->TotalCalls(), 0);
  EXPECT_EQ(nonceCounter.load(), 42u);
  EXPECT_THAT(logs.Lines(), ElementsAre(description + " tx sending",
                                        description + " tx sent: " + tx.Hash().Hex()));
  auto counts = chain_.Params("eth_getTransactionCount");
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(eth::AddressFromRpc(counts[0].at(0).as_string()).value(), ownerKey.ToAddress());

  EXPECT_FALSE(server->RemoveRelay(ownerKey));

  node_.Fail("eth_sendRawTransaction", "insufficient funds");
  LogCapture failure;
  base::Error err = server->RemoveRelay(ownerKey);
  ASSERT_TRUE(err);
  EXPECT_THAT(failure.Lines(), ElementsAre(description + " tx sending",
                                           description + " error sending tx: " + err.Message()));
}

// ---- the balance back to the owner --------------------------------------------

TEST_F(RegistrationTest, BalanceGoesToTheOwnerLessTheTransfersCost) {
  struct Case {
    const char* name;
    eth::BigInt balance;
    eth::BigInt nodePrice;  // 0: the node suggests none, DefaultGasPrice (1 gwei) holds
    eth::BigInt price;
  };
  const std::vector<Case> cases = {
      {"one ether at one gwei", kEther, kGwei, kGwei},
      {"100 ether", 100 * kEther, kGwei, kGwei},
      {"default price", kEther, 0, kGwei},
      {"one wei more than the cost", 21000 * kGwei + 1, kGwei, kGwei},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node;
    FakeChain chain(node);
    chain.SetBalance(c.balance);
    node.SetGasPrice(c.nodePrice);
    auto store = std::make_shared<MemoryStore>(clock_);
    ServerOptions o;
    o.owner = kOwner;
    auto server = testing::NewServerFor(node.Url(), store, o);
    LogCapture logs;
    ASSERT_FALSE(server->SendBalanceToOwner());

    ASSERT_EQ(node.Sent().size(), 1u);
    const eth::Transaction tx = node.Sent()[0];
    EXPECT_EQ(tx.to, kOwner);
    EXPECT_EQ(tx.value, c.balance - 21000 * c.price);
    EXPECT_EQ(tx.gas, 21000u);
    EXPECT_EQ(tx.gasPrice, c.price);
    EXPECT_TRUE(tx.data.empty());
    EXPECT_EQ(store->Entries().size(), 1u);
    auto lines = logs.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Sending " + eth::ToDecimal(c.balance) + " wei to owner address " +
                            eth::Checksum(kOwner));
  }
}

// A restart after the unstake without a configured owner: the hub reports
// none any more, and the relay's own RelayAdded events name it.
TEST_F(RegistrationTest, OwnerUnknownToTheHubIsTakenFromTheRelaysRegistrations) {
  chain_.AnswerLogsByQuery(1000);
  chain_.SetLatest(5000);
  chain_.SetLatestNonce(3);
  chain_.SetBalance(kEther);
  node_.SetGasPrice(kGwei);
  chain_.SetLogs({RelayAdded(4500, RelayAddress(), 10, kEther, "http://relay.test:8090"),
                  RelayEvent(kRemoved, 4600), RelayEvent(kUnstaked, 4700)});
  ServerOptions o;
  o.logBlockRange = 1000;
  auto server = Server(o);
  ASSERT_TRUE(server->IsUnstaked().value());
  LogCapture logs;
  ASSERT_FALSE(server->SendBalanceToOwner());
  EXPECT_EQ(testing::RelayServerTestPeer(*server).Owner(), kOwner);
  ASSERT_EQ(node_.Sent().size(), 1u);
  EXPECT_EQ(node_.Sent()[0].to, kOwner);
  EXPECT_EQ(node_.Sent()[0].value, kEther - 21000 * kGwei);
  ASSERT_FALSE(logs.Lines().empty());
  EXPECT_EQ(logs.Lines()[0],
            "Owner is " + eth::Checksum(kOwner) + " (from the relay's RelayAdded events)");
}

// Unstaked, restarted without an owner, and no RelayAdded event names one
// (none on the hub, or the node does not reach them): the tries end, the
// balance left on the relay's account, once the scan has nothing left
// behind and a bounded number of tries found none. Tries while the scan
// still works through past blocks do not count.
TEST_F(RegistrationTest, NoOwnerAnywhereEndsTheTransferTries) {
  struct Case {
    const char* name;
    uint64_t logBlockRange;
    bool failLogs;
    int tries;  // until the tries end
  };
  const std::vector<Case> cases = {
      {"the scan has reached the latest block", 1000, false, RelayServer::kOwnerSearches},
      {"every log query refused", 1000, true, RelayServer::kOwnerSearches},
      // 5,000 blocks in ranges of 10 take 20 tries, back and forth.
      {"a long way to scan", 10, false, 20 + RelayServer::kOwnerSearches},
  };
  const std::string unknown = "SendBalanceToOwner: owner address unknown, balance not sent";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node;
    FakeChain chain(node);
    chain.AnswerLogsByQuery(1000);
    chain.SetLatest(5000);
    chain.SetLatestNonce(3);
    chain.SetBalance(kEther);
    node.SetGasPrice(kGwei);
    chain.SetLogs({RelayEvent(kRemoved, 4600), RelayEvent(kUnstaked, 4700)});
    if (c.failLogs) chain.FailLogs("query timeout");
    auto store = std::make_shared<MemoryStore>(clock_);
    ServerOptions o;
    o.logBlockRange = c.logBlockRange;
    auto server = testing::NewServerFor(node.Url(), store, o);
    for (int i = 1; i < c.tries; ++i) {
      base::Error err = server->SendBalanceToOwner();
      ASSERT_TRUE(err) << "try " << i;
      EXPECT_EQ(err.Message(), unknown);
    }
    LogCapture logs;
    ASSERT_FALSE(server->SendBalanceToOwner());
    EXPECT_EQ(logs.Lines().back(),
              "SendBalanceToOwner: owner address unknown after 60 tries: no RelayAdded event of "
              "the relay names one; leaving the balance of 1000000000000000000 wei on the "
              "relay's account: restart with -OwnerAddress to send it");
    EXPECT_TRUE(node.Sent().empty());
    EXPECT_EQ(store->TotalCalls(), 0);
  }
}

TEST_F(RegistrationTest, BalanceTransferRefusals) {
  struct Case {
    const char* name;
    eth::BigInt balance;
    std::function<void(FakeNode&, FakeChain&)> fail;
    bool error;
    std::vector<std::string> lines;  // "%" stands for the error's text
    eth::Address owner = kOwner;
  };
  const std::string sending =
      "Sending 20999999999999 wei to owner address " + eth::Checksum(kOwner);
  const std::vector<Case> cases = {
      {"zero balance", 0, nullptr, false, {"SendBalanceToOwner: balance is 0"}},
      // Dust: nothing to send, and done, as after a zero balance.
      {"balance below the cost",
       21000 * kGwei - 1,
       nullptr,
       false,
       {sending,
        "SendBalanceToOwner: balance of 20999999999999 wei does not exceed the transfer's cost "
        "of 21000000000000 wei; nothing to send"}},
      {"exactly the cost",
       21000 * kGwei,
       nullptr,
       false,
       {"Sending 21000000000000 wei to owner address " + eth::Checksum(kOwner),
        "SendBalanceToOwner: balance of 21000000000000 wei does not exceed the transfer's cost "
        "of 21000000000000 wei; nothing to send"}},
      {"balance query",
       kEther,
       [](FakeNode&, FakeChain& c) { c.FailBalance("down"); },
       true,
       {"%"}},
      {"gas price",
       21000 * kGwei - 1,
       [](FakeNode& n, FakeChain&) { n.Fail("eth_gasPrice", "down"); },
       true,
       {sending, "%"}},
      {"no owner known", kEther, nullptr, true, {"%"}, eth::Address()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node;
    FakeChain chain(node);
    chain.SetBalance(c.balance);
    node.SetGasPrice(kGwei);
    if (c.fail) c.fail(node, chain);
    auto store = std::make_shared<MemoryStore>(clock_);
    ServerOptions o;
    o.owner = c.owner;
    auto server = testing::NewServerFor(node.Url(), store, o);
    LogCapture logs;
    base::Error err = server->SendBalanceToOwner();
    EXPECT_EQ(static_cast<bool>(err), c.error);
    std::vector<std::string> expected;
    for (const std::string& line : c.lines) expected.push_back(line == "%" ? err.Message() : line);
    EXPECT_EQ(logs.Lines(), expected);
    EXPECT_TRUE(node.Sent().empty());
    EXPECT_EQ(store->TotalCalls(), 0);
  }
}

// ---- a life transaction still pending when its receipt wait ran out ----------

// A fake node whose receipts are set per transaction: a hash the test has
// not named has a receipt of `otherwise` (none while it is unset).
struct ReceiptNode {
  ReceiptNode() {
    node.Server().On("eth_getTransactionReceipt", [this](const boost::json::array& params) {
      const std::string hash(params.at(0).as_string());
      std::lock_guard lock(mu);
      ++queries[hash];
      auto it = receipts.find(hash);
      const std::optional<uint64_t> status = it == receipts.end() ? otherwise : it->second;
      if (failing) return rpc::testing::Reply::Error(-32000, "receipts unavailable");
      if (!status) return rpc::testing::Reply::Result(nullptr);
      return rpc::testing::Reply::Result(
          boost::json::object{{"status", eth::ToQuantity(*status)},
                              {"transactionHash", hash},
                              {"blockHash", "0x" + std::string(64, 'b')},
                              {"blockNumber", "0x5"},
                              {"gasUsed", "0x5208"},
                              {"contractAddress", nullptr},
                              {"logs", boost::json::array{}}});
    });
  }
  void SetReceipt(const eth::Transaction& tx, std::optional<uint64_t> status) {
    std::lock_guard lock(mu);
    receipts[tx.Hash().Hex()] = status;
  }
  void SetOtherwise(std::optional<uint64_t> status) {
    std::lock_guard lock(mu);
    otherwise = status;
  }
  void SetFailing(bool fail) {
    std::lock_guard lock(mu);
    failing = fail;
  }
  int Queries(const eth::Transaction& tx) {
    std::lock_guard lock(mu);
    return queries[tx.Hash().Hex()];
  }

  FakeNode node;
  FakeChain chain{node};
  std::mutex mu;
  std::map<std::string, std::optional<uint64_t>> receipts;
  std::optional<uint64_t> otherwise;
  bool failing = false;  // every receipt question gets an error answer
  std::map<std::string, int> queries;
};

// The registration and the balance transfer: a try whose receipt wait runs
// out leaves the transaction pending; the next try waits for that one
// instead of paying for another at the next nonce, until it is mined, or
// until its nonce was used by something else and it never will be.
struct LifeOperation {
  const char* name;
  std::function<base::Error(RelayServer&)> call;
};

// A relay whose next transaction gets nonce 7, funded, on a stepping clock
// (its receipt waits take no real time), with a store of its own unless one
// is given (a restart on the same store).
auto NewPendingTestServer(ReceiptNode& n, std::shared_ptr<MemoryStore> store = nullptr) {
  n.chain.SetPendingNonce(7);
  n.chain.SetLatestNonce(7);
  n.chain.SetBalance(kEther);
  n.node.SetGasPrice(kGwei);
  testing::SetNonceCounter(0);
  auto clock = std::make_shared<testing::SteppingClock>();
  if (!store) store = std::make_shared<MemoryStore>(clock);
  ServerOptions o;
  o.owner = kOwner;
  o.clock = clock;
  return testing::NewServerFor(n.node.Url(), store, o);
}

void ExpectPendingWaitedFor(const LifeOperation& op) {
  struct Ending {
    const char* name;
    uint64_t latestNonce;             // the node's latest nonce at the third try
    std::optional<uint64_t> receipt;  // of the pending transaction by then
    size_t sent;                      // transactions the node got over the three tries
    std::vector<std::string> lines;   // logged by the third try before any new send
  };
  const std::vector<Ending> endings = {
      {"mined, the nonce moved on", 8, 1, 1, {}},
      {"mined, the node's nonce not yet moved", 7, 1, 1, {"waiting"}},
      {"its nonce used by another transaction", 8, std::nullopt, 2, {}},
      {"mined and failed", 8, 0, 2, {"failed"}},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    ReceiptNode n;
    auto server = NewPendingTestServer(n);

    // The first try sends, and its 60 s wait runs out; the node holds it.
    EXPECT_TRUE(op.call(*server));
    ASSERT_EQ(n.node.Sent().size(), 1u);
    const eth::Transaction tx = n.node.Sent()[0];
    n.node.Hold(tx);
    EXPECT_EQ(tx.nonce, 7u);
    // The second waits for the same transaction, and runs out again.
    LogCapture second;
    EXPECT_TRUE(op.call(*server));
    EXPECT_EQ(n.node.Sent().size(), 1u);
    ASSERT_FALSE(second.Lines().empty());
    EXPECT_EQ(second.Lines()[0], std::string(op.name) + " waiting for the pending transaction " +
                                     tx.Hash().Hex() + " with nonce 7");
    EXPECT_EQ(n.Queries(tx), 2 * 120);

    // The third ends as the chain did; a new transaction mines at once.
    n.chain.SetLatestNonce(e.latestNonce);
    n.SetReceipt(tx, e.receipt);
    n.SetOtherwise(1);
    LogCapture third;
    EXPECT_FALSE(op.call(*server));
    ASSERT_EQ(n.node.Sent().size(), e.sent);
    if (e.sent == 2) {
      EXPECT_EQ(n.node.Sent()[1].nonce, 8u);
    }
    std::vector<std::string> expected;
    for (const std::string& line : e.lines) {
      if (line == "waiting") {
        expected.push_back(std::string(op.name) + " waiting for the pending transaction " +
                           tx.Hash().Hex() + " with nonce 7");
      } else {
        expected.push_back(std::string(op.name) + " pending transaction " + tx.Hash().Hex() +
                           " failed: tx receipt status 0");
      }
    }
    auto lines = third.Lines();
    lines.resize(std::min(lines.size(), expected.size()));
    EXPECT_EQ(lines, expected);

    // Once it is through, a later try is a transaction of its own.
    EXPECT_FALSE(op.call(*server));
    EXPECT_EQ(n.node.Sent().size(), e.sent + 1);
  }
}

// Once the nonce has moved on, a receipt question that fails says nothing of
// how the pending transaction went: it stays pending and nothing is sent
// until an answer tells.
void ExpectFailedReceiptQuestionKeepsItPending(const LifeOperation& op) {
  ReceiptNode n;
  auto server = NewPendingTestServer(n);

  EXPECT_TRUE(op.call(*server));  // sent; its receipt wait runs out
  ASSERT_EQ(n.node.Sent().size(), 1u);
  const eth::Transaction tx = n.node.Sent()[0];
  n.node.Hold(tx);
  n.chain.SetLatestNonce(8);
  n.SetFailing(true);
  EXPECT_TRUE(op.call(*server));
  EXPECT_EQ(n.node.Sent().size(), 1u) << "a failed question paid for another transaction";

  n.SetFailing(false);
  n.SetReceipt(tx, 1);
  EXPECT_FALSE(op.call(*server));
  EXPECT_EQ(n.node.Sent().size(), 1u);
}

TEST(PendingLifeTransactionTest, AFailedReceiptQuestionSendsNothingAgain) {
  for (const LifeOperation& op :
       {LifeOperation{"RegisterRelay", [](RelayServer& s) { return s.RegisterRelay(); }},
        LifeOperation{"SendBalanceToOwner",
                      [](RelayServer& s) { return s.SendBalanceToOwner(); }}}) {
    SCOPED_TRACE(op.name);
    ExpectFailedReceiptQuestionKeepsItPending(op);
  }
}

TEST(PendingLifeTransactionTest, RegistrationIsWaitedForNotSentAgain) {
  ExpectPendingWaitedFor({"RegisterRelay", [](RelayServer& s) { return s.RegisterRelay(); }});
}

TEST(PendingLifeTransactionTest, BalanceTransferIsWaitedForNotSentAgain) {
  ExpectPendingWaitedFor(
      {"SendBalanceToOwner", [](RelayServer& s) { return s.SendBalanceToOwner(); }});
}

const std::vector<LifeOperation>& LifeOperations() {
  static const std::vector<LifeOperation> ops = {
      {"RegisterRelay", [](RelayServer& s) { return s.RegisterRelay(); }},
      {"SendBalanceToOwner", [](RelayServer& s) { return s.SendBalanceToOwner(); }}};
  return ops;
}

// A pending life transaction the node dropped (a full pool, a node restart)
// is handed to it again at once, as signed, from the store, instead of being
// waited for in vain on every try until maintenance re-sends it; one the
// node holds is only waited for.
TEST(PendingLifeTransactionTest, ADroppedOneIsHandedToTheNodeAgainAsSigned) {
  for (const LifeOperation& op : LifeOperations()) {
    SCOPED_TRACE(op.name);
    ReceiptNode n;
    std::mutex mu;
    std::optional<eth::Transaction> pool;  // what the node holds of it
    n.node.Server().On("eth_getTransactionByHash", [&](const boost::json::array&) {
      std::lock_guard lock(mu);
      if (!pool) return rpc::testing::Reply::Result(nullptr);
      return rpc::testing::Reply::Result(ethclient::testing::TransactionJson(*pool));
    });
    auto server = NewPendingTestServer(n);

    EXPECT_TRUE(op.call(*server));  // sent; its receipt wait runs out
    ASSERT_EQ(n.node.SentRaw().size(), 1u);
    const eth::Bytes raw = n.node.SentRaw()[0];
    const eth::Transaction tx = n.node.Sent()[0];
    const std::string hash = tx.Hash().Hex();

    // Dropped: the same bytes go to the node again before the wait.
    {
      LogCapture logs;
      EXPECT_TRUE(op.call(*server));
      ASSERT_EQ(n.node.SentRaw().size(), 2u);
      EXPECT_EQ(n.node.SentRaw()[1], raw);
      auto lines = logs.Lines();
      lines.resize(std::min<size_t>(lines.size(), 2));
      EXPECT_THAT(
          lines, ElementsAre(std::string(op.name) + " stored transaction " + hash +
                                 " with nonce 7 sent again to the node",
                             std::string(op.name) + " waiting for the pending transaction " + hash +
                                 " with nonce 7"));
    }
    // Held by the node: only waited for, then mined.
    {
      std::lock_guard lock(mu);
      pool = tx;
    }
    EXPECT_TRUE(op.call(*server));
    EXPECT_EQ(n.node.SentRaw().size(), 2u);
    n.SetReceipt(tx, 1);
    EXPECT_FALSE(op.call(*server));
    EXPECT_EQ(n.node.SentRaw().size(), 2u);
  }
}

// A restart forgets what was pending; the store still holds it. Found there
// at start, an unmined registration or transfer is waited for rather than
// paid for again; one mined before the restart counts for nothing, and the
// next try is a transaction of its own.
TEST(PendingLifeTransactionTest, ARestartFindsThePendingOneInTheStore) {
  const std::map<std::string, std::string> kinds = {{"RegisterRelay", "registration"},
                                                    {"SendBalanceToOwner", "balance transfer"}};
  for (const LifeOperation& op : LifeOperations()) {
    for (const bool minedBefore : {false, true}) {
      SCOPED_TRACE(std::string(op.name) + (minedBefore ? ", mined before" : ", unmined"));
      ReceiptNode n;
      auto store = std::make_shared<MemoryStore>(std::make_shared<testing::SteppingClock>());
      // A relayed transaction stored beside it is neither.
      eth::Transaction relayed;
      relayed.nonce = 6;
      relayed.to = testing::FakeHubAddress();
      relayed.data = Words("12345678");
      ASSERT_FALSE(store->SaveTransaction(relayed));
      auto first = NewPendingTestServer(n, store);
      EXPECT_TRUE(op.call(*first));  // sent at nonce 7; its receipt wait runs out
      ASSERT_EQ(n.node.Sent().size(), 1u);
      const eth::Transaction tx = n.node.Sent()[0];
      n.node.Hold(tx);

      auto restarted = NewPendingTestServer(n, store);
      {
        LogCapture logs;
        ASSERT_FALSE(restarted->RecoverPendingSends());
        EXPECT_THAT(logs.Lines(),
                    ElementsAre("Stored " + kinds.at(op.name) + " " + tx.Hash().Hex() +
                                " with nonce 7 may still be pending"));
      }
      n.SetOtherwise(1);
      if (minedBefore) {
        n.chain.SetLatestNonce(8);
        n.chain.SetPendingNonce(8);
      }
      EXPECT_FALSE(op.call(*restarted));
      if (minedBefore) {
        ASSERT_EQ(n.node.Sent().size(), 2u);
        EXPECT_EQ(n.node.Sent()[1].nonce, 8u);
      } else {
        EXPECT_EQ(n.node.Sent().size(), 1u) << "paid for another while the first was pending";
      }
    }
  }
}

// The owner's removal is not the relay's to re-send: while the node holds it
// (the owner's pending nonce is past it) it is waited for; once the node has
// dropped it, it is sent anew.
TEST_F(RegistrationTest, APendingRemovalIsSentAgainOnceTheNodeDroppedIt) {
  const eth::PrivateKey ownerKey = eth::PrivateKey::Generate().value();
  ReceiptNode n;
  n.chain.SetPendingNonce(3);
  n.chain.SetLatestNonce(3);
  ServerOptions o;
  o.clock = clock_;
  auto server = testing::NewServerFor(n.node.Url(), store_, o);

  EXPECT_TRUE(server->RemoveRelay(ownerKey));
  ASSERT_EQ(n.node.Sent().size(), 1u);
  const eth::Transaction tx = n.node.Sent()[0];
  EXPECT_EQ(tx.nonce, 3u);
  n.chain.SetPendingNonce(4);  // held by the node
  EXPECT_TRUE(server->RemoveRelay(ownerKey));
  EXPECT_EQ(n.node.Sent().size(), 1u);
  EXPECT_EQ(n.Queries(tx), 2 * 120);

  // Dropped: the pending nonce is back at the removal's. The new one (at a
  // new price, so a new hash) mines at once.
  n.chain.SetPendingNonce(3);
  n.node.SetGasPrice(2000);
  n.SetReceipt(tx, std::nullopt);
  n.SetOtherwise(1);
  EXPECT_FALSE(server->RemoveRelay(ownerKey));
  ASSERT_EQ(n.node.Sent().size(), 2u);
  EXPECT_EQ(n.node.Sent()[1].nonce, 3u);
  EXPECT_NE(n.node.Sent()[1].Hash(), tx.Hash());
}

}  // namespace
}  // namespace relay
