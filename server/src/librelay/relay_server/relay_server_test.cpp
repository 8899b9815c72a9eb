/*
 * Exercises a relay server built over a fake node client and an in-memory store, so that no
 * network or disk takes part. A test builds the trio, puts its own function in one of the client's
 * hooks, calls the server, and then reads the result, the client's counters and the captured log.
 * The hook has to be in place before the call, and the log capture has to exist before the lines
 * it is meant to catch. Answers the server keeps (a shared balance, a chain id) outlive one call,
 * so several tests build a second server or wait. The shared-answer class is also tested directly,
 * without a server.
 */
#include "librelay/relay_server/relay_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "librelay/relay_server/testing/fake_client.h"
#include "librelay/relay_server/testing/relay_server_test_peer.h"
#include "librelay/txstore/testing/memory_store.h"
#include "utils/testing/log_capture.h"

namespace relay {
namespace {

using ::testing::ElementsAre;
using testing::FakeClient;
using txstore::testing::MemoryStore;
using utils::testing::LogCapture;

// Development chain account 0: a key whose address is known independently.
constexpr const char* kKeyHex =
    "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
// The mixed case is the EIP-55 checksum form, so it can be compared as plain text with what
// eth::Checksum returns.
constexpr const char* kKeyAddress = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";

// Uses EXPECT_TRUE because GoogleTest's ASSERT macros return without a value and so do not compile
// in a function that returns one.
eth::PrivateKey TestKey() {
  auto key = eth::PrivateKey::FromBytes(eth::DecodeHex(kKeyHex).value());
  EXPECT_TRUE(key.ok()) << key.err.Message();
  return key.value();
}

// Takes decimal text because some values here, such as 2^200, fit no built-in integer literal.
eth::BigInt Big(const char* decimal) {
  return eth::FromDecimal(decimal).value();
}

// The test holds the same client and store objects as the server, so it can script them and read
// them at any time. `server` is null until Build sets it.
struct Built {
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<RelayServer> server;
};

// With the default markup of 10 percent, a suggested price of 20000000000 becomes 22000000000. The
// null argument near the end is the clock.
Built Build(const eth::BigInt& gasPricePercent = 10) {
  Built b;
  auto r =
      NewRelayServer(eth::AddressFromLenient("0x1234"), 70, "http://relay.example:8090", "8091",
                     eth::AddressFromLenient("0x254dffcd3277c0b1660f6d42efbb754edababc2b"),
                     Big("10000000000000000"), 100000, 1000000000, gasPricePercent, TestKey(), 1200,
                     5800, "http://localhost:8545", b.client, b.store, nullptr, true);
  EXPECT_TRUE(r.ok()) << r.err.Message();
  b.server = r.value();
  return b;
}

// A price of 0 stands for "not known yet"; it changes with the first successful RefreshGasPrice,
// not during construction.
TEST(NewRelayServer, SendsNothingAndHasNoPriceYet) {
  Built b = Build();
  EXPECT_EQ(b.server->GasPrice(), 0);
  EXPECT_EQ(b.client->calls.load(), 0);
}

// Build passes null for the clock, and the server must then hold the very clock that
// base::SystemClock() returns.
TEST(NewRelayServer, NoClockMeansTheSystemClock) {
  Built b = Build();
  EXPECT_EQ(testing::RelayServerTestPeer(*b.server).Clock(), base::SystemClock());
}

// The addresses, URLs and amounts are left empty or zero, so the expected messages also show that
// a missing client or store is reported ahead of any complaint about those.
TEST(NewRelayServer, RefusesMissingClientOrStore) {
  auto client = std::make_shared<FakeClient>();
  auto store = std::make_shared<MemoryStore>();
  auto build = [&](std::shared_ptr<ethclient::IClient> c, std::shared_ptr<txstore::ITxStore> s) {
    return NewRelayServer({}, 0, "", "", {}, 0, 0, 0, 0, TestKey(), 0, 0, "", c, s, nullptr, false);
  };
  EXPECT_EQ(build(nullptr, store).err.Message(), "NewRelayServer: no node client");
  EXPECT_EQ(build(client, nullptr).err.Message(), "NewRelayServer: no transaction store");
}

TEST(RelayServer, AddressIsTheKeysAddressOnEveryCall) {
  Built b = Build();
  EXPECT_EQ(eth::Checksum(b.server->Address()), kKeyAddress);
}

// The balance is about 1.2 * 10^29, far above the 64-bit limit of about 1.8 * 10^19, so narrowing
// on the way would show.
TEST(RelayServer, BalanceAsksForTheRelayAccountAtTheLatestBlock) {
  LogCapture log;
  Built b = Build();
  eth::Address asked;
  bool latest = false;
  b.client->balanceAt = [&](const eth::Address& a, const FakeClient::OptBlock& block) {
    asked = a;
    // A block argument without a value asks for the latest block.
    latest = !block.has_value();
    return base::Result<eth::BigInt>(Big("123456789012345678901234567890"));
  };
  auto r = b.server->Balance();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), Big("123456789012345678901234567890"));
  EXPECT_EQ(eth::Checksum(asked), kKeyAddress);
  EXPECT_TRUE(latest);

  // A second server is needed: the first still shares its good answer and would not ask the node
  // again so soon.
  Built failing = Build();
  failing.client->balanceAt = [](const eth::Address&, const FakeClient::OptBlock&) {
    return base::Result<eth::BigInt>(base::Error("connection refused"));
  };
  EXPECT_EQ(failing.server->Balance().err.Message(), "connection refused");
  // Neither the answer nor the failure is logged; the error goes to the caller alone.
  EXPECT_TRUE(log.Lines().empty());
}

// A failing node is not asked more often than a healthy one: its error is
// shared like an answer; and a question that throws leaves no caller stuck.
TEST(SharedAnswer, SharesErrorsAndSurvivesAThrowingQuestion) {
  // Sixty seconds is far longer than the test runs, so nothing held here expires on its own.
  relay::SharedAnswer<int> shared(std::chrono::seconds(60));
  int asked = 0;
  auto failing = [&] {
    ++asked;
    return base::Result<int>(base::Error("connection refused"));
  };
  EXPECT_EQ(shared.Get(failing).err.Message(), "connection refused");
  EXPECT_EQ(shared.Get(failing).err.Message(), "connection refused");
  EXPECT_EQ(asked, 1);

  relay::SharedAnswer<int> throwing(std::chrono::seconds(60));
  // The throw is the point: there is no result to keep.
  EXPECT_THROW((void)throwing.Get([]() -> base::Result<int> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  auto again = throwing.Get([] { return base::Result<int>(7); });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), 7);

  // An answer shared by other means while a question was on the way, and
  // asked after it, outlives that question's throw.
  relay::SharedAnswer<int> putMeanwhile(std::chrono::seconds(60));
  // Put runs inside the question, so Get must not hold a lock that Put needs while it asks;
  // otherwise this would hang.
  auto putThenThrow = [&]() -> base::Result<int> {
    putMeanwhile.Put(4, relay::SharedAnswer<int>::Clock::now());
    throw std::runtime_error("boom");
  };
  EXPECT_THROW((void)putMeanwhile.Get(putThenThrow), std::runtime_error);
  ASSERT_TRUE(putMeanwhile.Fresh());
  EXPECT_EQ(putMeanwhile.Fresh()->value(), 4);
}

// An answer got with other questions is shared like one asked here, unless
// a later one is held; Fresh only looks.
TEST(SharedAnswer, SharesAnAnswerPutByOtherMeansAndKeepsTheLatest) {
  using Clock = relay::SharedAnswer<int>::Clock;
  relay::SharedAnswer<int> shared(std::chrono::seconds(60));
  int asked = 0;
  auto ask = [&] {
    ++asked;
    return base::Result<int>(1);
  };
  EXPECT_FALSE(shared.Fresh());
  // Read once, so that the three Puts stand at exact distances from each other: 0, one second
  // earlier and one millisecond later.
  const auto now = Clock::now();
  shared.Put(2, now);
  ASSERT_TRUE(shared.Fresh());
  EXPECT_EQ(shared.Fresh()->value(), 2);
  EXPECT_EQ(shared.Get(ask).value(), 2);
  shared.Put(3, now - std::chrono::seconds(1));  // older than the one held
  EXPECT_EQ(shared.Get(ask).value(), 2);
  // An error replaces a good value just as another value would: only the time decides, and one
  // millisecond later is enough.
  shared.Put(base::Error("node down"), now + std::chrono::milliseconds(1));
  EXPECT_EQ(shared.Fresh()->err.Message(), "node down");
  EXPECT_EQ(asked, 0);
  // Too old to share: Fresh has none, and Get asks.
  relay::SharedAnswer<int> aged(std::chrono::milliseconds(0));
  // With a share time of zero and an answer one second old, the result does not depend on how
  // finely the clock ticks.
  aged.Put(5, Clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(aged.Fresh());
  EXPECT_EQ(aged.Get(ask).value(), 1);
  EXPECT_EQ(asked, 1);
}

// Sixteen callers share one question. Those that come while it is in flight wait for its answer,
// and any that come just after it get the held one, so `asked` is 1 either way.
TEST(RelayServer, BalanceAnswersAreSharedForASecondWithOneQuestionInFlight) {
  Built b = Build();
  // Atomic because the hook runs on whichever caller's thread asks, while the test's own thread
  // reads and changes the values.
  std::atomic<int> asked{0};
  std::atomic<int> answer{100};
  b.client->balanceAt = [&](const eth::Address&, const FakeClient::OptBlock&) {
    ++asked;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the others arrive meanwhile
    return base::Result<eth::BigInt>(eth::BigInt(answer.load()));
  };
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      auto r = b.server->Balance();
      if (r.ok() && r.value() == 100) ++right;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(right.load(), 16);
  EXPECT_EQ(asked.load(), 1);
  // A second later the node is asked again and its new answer is seen.
  answer = 200;
  // The wait starts after all callers have finished, so the held answer is older than the share
  // time when Balance is called again.
  std::this_thread::sleep_for(relay::kBalanceShareTime + std::chrono::milliseconds(50));
  auto later = b.server->Balance();
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later.value(), 200);
  EXPECT_EQ(asked.load(), 2);
}

// The store's own text must come through unchanged, and the single counted call shows that a
// failed Close is not tried again.
TEST(RelayServer, CloseClosesTheStoreAndReturnsItsError) {
  Built b = Build();
  b.store->Refuse("Close", "leveldb: closed");
  EXPECT_EQ(b.server->Close().Message(), "leveldb: closed");
  EXPECT_EQ(b.store->Calls("Close"), 1);
}

// One line of the markup table: `want` is suggested * (100 + percent) / 100, rounded down. The
// prices are text since one of them exceeds 64 bits.
struct MarkupCase {
  const char* suggested;
  int percent;
  const char* want;
};

// The percentage is fixed at construction, so each case builds its own server. Rounding matters
// below zero: 15 at -150 percent is 15 * -50 = -750, and -750 / 100 is -8 here, while C++ integer
// division would give -7.
TEST(RelayServer, RefreshGasPriceAppliesTheMarkupWithFloorDivision) {
  const MarkupCase cases[] = {
      {"20000000000", 10, "22000000000"},  // 20 gwei -> 22 gwei
      {"15", 10, "16"},                    // 1650 / 100
      {"1", 10, "1"},                      // 110 / 100
      {"0", 10, "0"},
      {"20000000000", 0, "20000000000"},
      {"20000000000", -100, "0"},
      {"99", 1, "99"},      // 9999 / 100
      {"15", -150, "-8"},   // -7.5 rounds down, not towards zero
      {"10", -201, "-11"},  // -10.1
      {"1606938044258990275541962092341162602522202993782792835301376", 10,
       "1767631848684889303096158301575278862774423293161072118831513"},  // 2^200 * 1.1
  };
  for (const auto& c : cases) {
    Built b = Build(c.percent);
    b.client->suggestGasPrice = [&] { return base::Result<eth::BigInt>(Big(c.suggested)); };
    // An Error converts to true when it holds one, so EXPECT_FALSE means that the refresh
    // succeeded.
    EXPECT_FALSE(b.server->RefreshGasPrice()) << c.suggested << " " << c.percent;
    EXPECT_EQ(eth::ToDecimal(b.server->GasPrice()), c.want) << c.suggested << " " << c.percent;
  }
}

TEST(RelayServer, FailedRefreshKeepsThePriceAndLogsTheError) {
  LogCapture log;
  Built b = Build();
  base::Result<eth::BigInt> answer = base::Error("node down");
  // The hook refers to `answer` rather than copying it, so each later assignment changes what the
  // next refresh gets.
  b.client->suggestGasPrice = [&] { return answer; };

  EXPECT_EQ(b.server->RefreshGasPrice().Message(), "node down");
  EXPECT_EQ(b.server->GasPrice(), 0);

  answer = eth::BigInt(20000000000);
  EXPECT_FALSE(b.server->RefreshGasPrice());
  answer = base::Error("node down again");
  EXPECT_EQ(b.server->RefreshGasPrice().Message(), "node down again");
  // Still the price from the one good answer, 20000000000 * 110 / 100; the failure after it did
  // not reset it to 0.
  EXPECT_EQ(b.server->GasPrice(), 22000000000);

  EXPECT_THAT(log.Lines(), ElementsAre("SuggestGasPrice() failed  node down",
                                       "SuggestGasPrice() failed  node down again"));
}

TEST(RelayServer, ChainIdAsksAgainAfterAFailureAndNeverAfterASuccess) {
  LogCapture log;
  Built b = Build();
  base::Result<eth::BigInt> answer = base::Error("dial tcp: connection refused");
  b.client->chainID = [&] { return answer; };
  b.client->networkID = [] { return base::Result<eth::BigInt>(eth::BigInt(1337)); };

  // A transport failure says nothing about the node's methods: no fallback.
  EXPECT_EQ(b.server->ChainID().err.Message(), "dial tcp: connection refused");
  EXPECT_EQ(b.client->networkIDCalls.load(), 0);
  answer = eth::BigInt(1337);
  auto first = b.server->ChainID();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), 1337);

  // The node now claims another chain. The server must keep 1337, since the id it first got is the
  // one it signs with.
  answer = eth::BigInt(1);
  EXPECT_EQ(b.server->ChainID().value(), 1337);
  // Two questions for three calls: the failed one and the successful one. The third call was
  // answered from the kept id.
  EXPECT_EQ(b.client->chainIDCalls.load(), 2);
  // The network id was asked along with the successful chain id, to compare the two.
  EXPECT_EQ(b.client->networkIDCalls.load(), 1);
  EXPECT_THAT(log.Lines(), ElementsAre("ChainID() failed dial tcp: connection refused"));
}

// The chain id signs; the network id stands in only for a node that declines
// eth_chainId, and a difference between the two is worth a warning.
TEST(RelayServer, ChainIdIsTheNodesChainIdNotItsNetworkId) {
  // Error::Answered marks an error which the node itself stated. Such an answer to the chain id
  // question lets the network id step in, whereas the plain Error of the test above, a failed
  // connection, does not.
  struct Case {
    const char* name;
    base::Result<eth::BigInt> chainId;
    base::Result<eth::BigInt> networkId;
    base::Result<eth::BigInt> want;
    std::vector<std::string> wantLog;
  };
  const Case cases[] = {
      {"both agree", eth::BigInt(1337), eth::BigInt(1337), eth::BigInt(1337), {}},
      {"ganache: the network id is its start time",
       eth::BigInt(1337),
       eth::BigInt(1766000000000),
       eth::BigInt(1337),
       {"Warning: the node's network id 1766000000000 differs from its chain id 1337 which the "
        "relay signs with"}},
      {"net_version unknown",
       eth::BigInt(1337),
       base::Error::Answered("no such method"),
       eth::BigInt(1337),
       {}},
      {"eth_chainId declined",
       base::Error::Answered("the method eth_chainId does not exist"),
       eth::BigInt(5),
       eth::BigInt(5),
       {}},
      {"neither",
       base::Error::Answered("the method eth_chainId does not exist"),
       base::Error::Answered("no such method"),
       base::Error("no such method"),
       {"ChainID() failed no such method"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture per case, so that a warning from one case is not counted in the next.
    LogCapture log;
    Built b = Build();
    b.client->chainID = [&] { return c.chainId; };
    b.client->networkID = [&] { return c.networkId; };
    auto id = b.server->ChainID();
    EXPECT_EQ(id.err, c.want.err);
    if (c.want.ok()) {
      EXPECT_EQ(id.value(), c.want.value());
    }
    EXPECT_EQ(log.Lines(), c.wantLog);
  }
}

}  // namespace
}  // namespace relay
