// The maintenance pass over the relay's pending transactions, against a
// scripted node behind the real node client and a store in memory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "eth/signer.h"
#include "librelay/narv_ethclient/narv_client.h"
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
using testing::SteppingClock;
using txstore::testing::MemoryStore;
using utils::testing::LogCapture;

const eth::BigInt kGwei = 1000000000;
const std::string kRelay = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";

// A hub transaction of the relay as the send operations store it: signed
// without chain id.
eth::Transaction Stored(uint64_t nonce, const eth::BigInt& gasPrice = 10 * kGwei) {
  eth::Transaction tx;
  tx.nonce = nonce;
  tx.gasPrice = gasPrice;
  tx.gas = 123456;
  tx.to = testing::FakeHubAddress();
  tx.value = 7;
  tx.data = {0xde, 0xad, 0xbe, 0xef, static_cast<uint8_t>(nonce)};
  return eth::SignHomestead(tx, testing::FakeRelayKey()).value();
}

class UnconfirmedTest : public testing::FakeNodeServerTest {
 protected:
  UnconfirmedTest() {
    chain_.SetLatest(1000);
    chain_.SetNonceAt(988, 6);
    chain_.SetLatestNonce(6);
  }

  // A node, chain, store and server of their own: the account's nonce 6 at
  // block 988 and at the latest block, the node's pending nonce
  // `pendingNonce`, and `entry` stored with time stamp `stamp`.
  struct Scene {
    FakeNode node;
    FakeChain chain{node};
    std::shared_ptr<MemoryStore> store;
    std::shared_ptr<RelayServer> server;
  };
  std::unique_ptr<Scene> SceneWith(const eth::Transaction& entry, int64_t stamp,
                                   uint64_t pendingNonce = 0) {
    auto s = std::make_unique<Scene>();
    s->chain.SetNonceAt(988, 6);
    s->chain.SetLatestNonce(6);
    s->chain.SetPendingNonce(pendingNonce);
    s->store = std::make_shared<MemoryStore>(clock_);
    s->store->Put(entry, stamp);
    ServerOptions o;
    o.clock = clock_;
    s->server = testing::NewServerFor(s->node.Url(), s->store, o);
    return s;
  }

  // An entry of nonce 6, the lowest after the deletion, written `age` s ago.
  eth::Transaction PutPending(int64_t age, const eth::BigInt& price = 10 * kGwei) {
    eth::Transaction tx = Stored(6, price);
    store_->Put(tx, Now() - age);
    return tx;
  }
};

TEST_F(UnconfirmedTest, DeveloperModeTouchesNeitherStoreNorNode) {
  store_->Put(Stored(0), 0);
  ServerOptions dev;
  dev.devMode = true;
  auto server = Server(dev);
  auto r = server->UpdateUnconfirmedTransactions();
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.value);
  EXPECT_EQ(store_->TotalCalls(), 0);
  EXPECT_EQ(node_.RequestCount(), 0u);
}

TEST_F(UnconfirmedTest, EmptyStoreCostsOneReadAndNoNodeRequest) {
  auto server = Server();
  LogCapture logs;
  auto r = server->UpdateUnconfirmedTransactions();
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.value);
  EXPECT_EQ(store_->TotalCalls(), 1);
  EXPECT_EQ(store_->Calls("GetFirstTransaction"), 1);
  EXPECT_EQ(node_.RequestCount(), 0u);
  EXPECT_TRUE(logs.Lines().empty());
}

// Latest block 1000, nonce 5 at block 988: entries 0 to 4 are confirmed and
// go; 5 is mined (latest nonce 6) but shallow, so the pass waits for it.
TEST_F(UnconfirmedTest, DeletesConfirmedEntriesAndWaitsForShallowOnes) {
  chain_.SetNonceAt(988, 5);
  for (uint64_t n = 0; n < 7; ++n) store_->Put(Stored(n), Now() - 1000);
  auto server = Server();
  LogCapture logs;
  auto r = server->UpdateUnconfirmedTransactions();
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.value);

  auto left = store_->Entries();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].nonce, 5u);
  EXPECT_EQ(left[1].nonce, 6u);
  EXPECT_THAT(logs.Lines(), ElementsAre("UpdateUnconfirmedTransactions: awaiting confirmations "
                                        "for next mined transaction 6 5 " +
                                        Stored(5).Hash().Hex()));
  auto nonces = chain_.Params("eth_getTransactionCount");
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_EQ(nonces[0].at(0).as_string(), eth::Address::FromHex(kRelay).value().Hex());
  EXPECT_EQ(nonces[0].at(1).as_string(), "0x3dc");  // block 988
  EXPECT_EQ(nonces[1].at(1).as_string(), "latest");
  EXPECT_TRUE(node_.Sent().empty());
}

// On a chain shorter than the confirmation depth nothing is confirmed: the
// nonce is asked at block 0.
TEST_F(UnconfirmedTest, ShortChainAsksForBlockZero) {
  for (uint64_t latest : {0, 5, 12}) {
    SCOPED_TRACE(latest);
    FakeNode node;
    FakeChain chain(node);
    chain.SetLatest(latest);
    auto store = std::make_shared<MemoryStore>(clock_);
    store->Put(Stored(0), Now());
    ServerOptions o;
    o.clock = clock_;
    auto server = testing::NewServerFor(node.Url(), store, o);
    auto r = server->UpdateUnconfirmedTransactions();
    EXPECT_FALSE(r.err) << r.err.Message();
    auto nonces = chain.Params("eth_getTransactionCount");
    ASSERT_FALSE(nonces.empty());
    EXPECT_EQ(nonces[0].at(1).as_string(), "0x0");
    EXPECT_EQ(store->Entries().size(), 1u);
  }
}

// The age counts from the entry's time stamp: 299 s waits, 300 s re-sends.
TEST_F(UnconfirmedTest, ReSendsOnlyFromThreeHundredSeconds) {
  struct Case {
    int64_t age;
    bool resent;
  };
  for (const Case& c : {Case{0, false}, Case{299, false}, Case{300, true}, Case{5000, true}}) {
    SCOPED_TRACE(c.age);
    FakeNode node;
    FakeChain chain(node);
    chain.SetNonceAt(988, 6);
    chain.SetLatestNonce(6);
    chain.SetPendingNonce(7);  // the node holds it
    auto store = std::make_shared<MemoryStore>(clock_);
    eth::Transaction old = Stored(6);
    store->Put(old, Now() - c.age);
    ServerOptions o;
    o.clock = clock_;
    auto server = testing::NewServerFor(node.Url(), store, o);
    LogCapture logs;
    auto r = server->UpdateUnconfirmedTransactions();
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value.has_value(), c.resent);
    EXPECT_EQ(node.Sent().size(), c.resent ? 1u : 0u);
    if (!c.resent) {
      EXPECT_THAT(logs.Lines(),
                  ElementsAre("UpdateUnconfirmedTransactions: awaiting transaction to be mined 6 " +
                              old.Hash().Hex()));
      EXPECT_EQ(store->Entries().at(0), (txstore::TimestampedTransaction{old, Now() - c.age}));
    }
  }
}

// +20 %, truncating, capped at 100 gwei; the same nonce and contents, signed
// anew under EIP-155 with the node's chain id; the store then holds the new
// version with the current time, and the pass returns it.
TEST_F(UnconfirmedTest, ReSendRaisesThePriceAndReplacesTheEntry) {
  struct Case {
    eth::BigInt stored;
    eth::BigInt resent;
    bool capped;
  };
  const std::vector<Case> cases = {
      {10 * kGwei, 12 * kGwei, false},
      {90 * kGwei, 100 * kGwei, true},  // 108 gwei before the cap
      {5, 6, false},
      {eth::BigInt(83333333333), eth::BigInt(99999999999), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(eth::ToDecimal(c.stored));
    eth::Transaction old = Stored(6, c.stored);
    auto scene = SceneWith(old, Now() - 400);
    auto& node = scene->node;
    auto& store = scene->store;
    auto& server = scene->server;
    LogCapture logs;
    auto r = server->UpdateUnconfirmedTransactions();
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_TRUE(r.value);
    const eth::Transaction& tx = *r.value;

    ASSERT_EQ(node.Sent().size(), 1u);
    EXPECT_EQ(node.Sent()[0], tx);
    EXPECT_EQ(tx.gasPrice, c.resent);
    EXPECT_EQ(tx.nonce, old.nonce);
    EXPECT_EQ(tx.gas, old.gas);
    EXPECT_EQ(tx.to, old.to);
    EXPECT_EQ(tx.value, old.value);
    EXPECT_EQ(tx.data, old.data);
    EXPECT_TRUE(tx.v == 35 + 2 * 1337 || tx.v == 36 + 2 * 1337) << tx.v;
    EXPECT_EQ(eth::RecoverSender(tx).value(), testing::FakeRelayKey().ToAddress());

    auto entries = store->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (txstore::TimestampedTransaction{tx, Now()}));

    std::vector<std::string> expected;
    if (c.capped) expected.push_back("Capping gas price to max value of 1e+11");
    expected.push_back("UpdateUnconfirmedTransactions: resent transaction 6 " + old.Hash().Hex() +
                       " as " + tx.Hash().Hex());
    EXPECT_EQ(logs.Lines(), expected);
  }
}

// A re-send that offers no more than the stored price (at the cap, or a
// price too small to grow by truncated 20 %) is no replacement any node
// takes, nor one the cap holds to less than 10 % more (95 -> 100 gwei: geth
// and hardhat refuse it): it is not sent while the node holds the stored
// version, and that is logged once per entry. A node that no longer holds it
// gets it again.
TEST_F(UnconfirmedTest, ReSendThatCannotReplaceIsNotSent) {
  struct Case {
    eth::BigInt stored;
    eth::BigInt resent;
  };
  for (const Case& c : {Case{150 * kGwei, 100 * kGwei}, Case{100 * kGwei, 100 * kGwei}, Case{4, 4},
                        Case{95 * kGwei, 100 * kGwei}}) {
    for (bool held : {true, false}) {
      SCOPED_TRACE(eth::ToDecimal(c.stored) + (held ? " held" : " dropped"));
      eth::Transaction old = Stored(6, c.stored);
      auto scene = SceneWith(old, Now() - 400, held ? 7 : 6);
      auto& node = scene->node;
      auto& store = scene->store;
      auto& server = scene->server;
      LogCapture logs;
      for (int pass = 0; pass < 3; ++pass) {
        auto r = server->UpdateUnconfirmedTransactions();
        ASSERT_FALSE(r.err) << r.err.Message();
        if (!held) break;
        EXPECT_FALSE(r.value);
      }
      if (held) {
        EXPECT_TRUE(node.Sent().empty());
        EXPECT_EQ(store->Entries().at(0), (txstore::TimestampedTransaction{old, Now() - 400}));
        const std::string why =
            c.resent > c.stored
                ? " a re-send at the cap would raise its gas price of " + eth::ToDecimal(c.stored) +
                      " wei by less than 10 %, which geth-like nodes do not take as a replacement"
                : " a re-send would not raise its gas price of " + eth::ToDecimal(c.stored) +
                      " wei, so no node would take it as a replacement";
        EXPECT_THAT(logs.Lines(), ElementsAre("UpdateUnconfirmedTransactions: not resending " +
                                              old.Hash().Hex() + why));
      } else {
        ASSERT_EQ(node.Sent().size(), 1u);
        EXPECT_EQ(node.Sent()[0].gasPrice, c.resent);
      }
    }
  }
}

// A node that no longer holds the stored transaction (its pending nonce is
// not past it: a full pool, a node restart) gets it again at once, without
// the 300 s wait that would hold back every later nonce, and as it was
// signed: its client's hash is the one to be mined.
TEST_F(UnconfirmedTest, TransactionTheNodeDroppedIsReSentAtOnce) {
  chain_.SetPendingNonce(6);
  eth::Transaction old = PutPending(10);
  auto server = Server();
  LogCapture logs;
  auto r = server->UpdateUnconfirmedTransactions();
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.value);
  EXPECT_EQ(r.value->nonce, 6u);
  ASSERT_EQ(node_.Sent().size(), 1u);
  EXPECT_EQ(node_.Sent()[0].Hash(), old.Hash());
  EXPECT_EQ(store_->Entries().at(0), (txstore::TimestampedTransaction{old, Now() - 10}));
  EXPECT_THAT(logs.Lines(),
              ElementsAre("UpdateUnconfirmedTransactions: resending a transaction the node does "
                          "not hold 6 " +
                              old.Hash().Hex(),
                          "UpdateUnconfirmedTransactions: stored transaction " + old.Hash().Hex() +
                              " with nonce 6 sent again to the node"));

  // Held again: the re-sent entry waits its 300 s.
  chain_.SetPendingNonce(7);
  auto again = server->UpdateUnconfirmedTransactions();
  ASSERT_FALSE(again.err);
  EXPECT_FALSE(again.value);
  EXPECT_EQ(node_.Sent().size(), 1u);
}

// A pass that runs while a new transaction's send is between its record and
// the node's answer leaves the transaction to that send: taken for dropped,
// it reached the node twice, the send got the node's refusal of the second
// copy ("transaction already imported") and undid the record of a
// transaction on its way to be mined. Here the pass starts right after the
// record and may run for a second before the send goes on; the node holds
// what it is sent and refuses a copy as anvil does.
TEST_F(UnconfirmedTest, PassDuringASendLeavesItsTransactionToIt) {
  testing::SetNonceCounter(0);
  chain_.SetPendingNonce(6);
  std::atomic<int> sends{0};
  std::atomic<bool> holding{false};
  node_.Server().On("eth_sendRawTransaction", [&](const boost::json::array& params) {
    ++sends;
    if (holding.exchange(true)) {
      return rpc::testing::Reply::Error(-32003, "transaction already imported");
    }
    auto tx = eth::DecodeTransaction(eth::DecodeHex(params.at(0).as_string()).value()).value();
    node_.Hold(tx);
    chain_.SetPendingNonce(tx.nonce + 1);
    return rpc::testing::Reply::Result(boost::json::value(tx.Hash().Hex()));
  });
  auto server = Server();
  std::future<base::Partial<std::optional<eth::Transaction>>> pass;
  std::atomic<bool> started{false};
  store_->OnSave([&](const eth::Transaction&) {
    if (started.exchange(true)) return;
    pass = std::async(std::launch::async, [&] { return server->UpdateUnconfirmedTransactions(); });
    pass.wait_for(std::chrono::seconds(1));
  });
  auto sent = testing::RelayServerTestPeer(*server).SendPlainTransaction(
      "send", eth::Address::FromHex(kRelay).value(), 1, 21000, 10 * kGwei, {});
  ASSERT_TRUE(started.load());
  auto r = pass.get();
  ASSERT_TRUE(sent.ok()) << sent.err.Message();
  EXPECT_EQ(sent.value->nonce, 6u);
  EXPECT_EQ(sends.load(), 1);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_FALSE(r.value);
  ASSERT_EQ(store_->Entries().size(), 1u);
  EXPECT_EQ(store_->Entries().at(0).Hash(), sent.value->Hash());

  // A node that really dropped it gets it again, as before.
  node_.Server().On("eth_getTransactionByHash", [](const boost::json::array&) {
    return rpc::testing::Reply::Result(boost::json::value(nullptr));
  });
  chain_.SetPendingNonce(6);
  holding = false;
  auto again = server->UpdateUnconfirmedTransactions();
  ASSERT_FALSE(again.err) << again.err.Message();
  ASSERT_TRUE(again.value);
  EXPECT_EQ(again.value->Hash(), sent.value->Hash());
  EXPECT_EQ(sends.load(), 2);
}

// A node whose pending nonce counts mined transactions only (ganache) and
// that holds the stored transaction in its pool: asked by hash, it is seen to
// hold it, so the entry waits its 300 s as on any other node and, at the cap,
// is not re-sent. Taken for dropped, it was re-sent on every pass, and
// ganache executes every version it is handed.
TEST_F(UnconfirmedTest, NodeWhosePendingNonceIgnoresItsPoolIsAskedByHash) {
  chain_.SetPendingNonce(6);
  eth::Transaction old = PutPending(10);
  node_.Hold(old);
  auto server = Server();
  {
    LogCapture logs;
    auto r = server->UpdateUnconfirmedTransactions();
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_FALSE(r.value);
    EXPECT_TRUE(node_.Sent().empty());
    EXPECT_THAT(logs.Lines(),
                ElementsAre("UpdateUnconfirmedTransactions: awaiting transaction to be mined 6 " +
                            old.Hash().Hex()));
  }
  clock_->Advance(std::chrono::seconds(290));
  auto late = server->UpdateUnconfirmedTransactions();
  ASSERT_FALSE(late.err) << late.err.Message();
  ASSERT_TRUE(late.value);
  EXPECT_EQ(late.value->gasPrice, 12 * kGwei);
  EXPECT_EQ(node_.Sent().size(), 1u);

  auto capped = SceneWith(Stored(6, 100 * kGwei), Now() - 400, 6);
  capped->node.Hold(Stored(6, 100 * kGwei));
  LogCapture logs;
  auto r = capped->server->UpdateUnconfirmedTransactions();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_FALSE(r.value);
  EXPECT_TRUE(capped->node.Sent().empty());
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_THAT(logs.Lines()[0],
              ::testing::StartsWith("UpdateUnconfirmedTransactions: not resending"));
}

// A stored time stamp from the future or far in the past (a clock stepped
// back, a corrupt entry) is no reason to wait, and no overflow.
TEST_F(UnconfirmedTest, OutOfRangeTimeStampCountsAsOldEnough) {
  for (int64_t stamp :
       {std::numeric_limits<int64_t>::min(), int64_t{-1}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(stamp);
    auto scene = SceneWith(Stored(6), stamp, 7);
    auto r = scene->server->UpdateUnconfirmedTransactions();
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(r.value);
    EXPECT_EQ(scene->store->Entries().at(0).Timestamp, Now());
  }
}

// A re-sent entry has a fresh time stamp: the next pass waits again.
TEST_F(UnconfirmedTest, ReSentEntryWaitsAnotherThreeHundredSeconds) {
  chain_.SetPendingNonce(7);
  PutPending(300);
  auto server = Server();
  auto first = server->UpdateUnconfirmedTransactions();
  ASSERT_FALSE(first.err) << first.err.Message();
  ASSERT_TRUE(first.value);

  clock_->Advance(std::chrono::seconds(299));
  auto second = server->UpdateUnconfirmedTransactions();
  EXPECT_FALSE(second.err);
  EXPECT_FALSE(second.value);
  clock_->Advance(std::chrono::seconds(1));
  auto third = server->UpdateUnconfirmedTransactions();
  ASSERT_TRUE(third.value);
  EXPECT_EQ(third.value->gasPrice, eth::BigInt(144) * kGwei / 10);
  EXPECT_EQ(node_.Sent().size(), 2u);
}

// Each failing step ends the pass with its own line and its error; the
// store keeps what it held at that point, and nothing is re-sent.
TEST_F(UnconfirmedTest, FailureAtEachStepIsLoggedAndReturned) {
  const std::string relay = kRelay;
  struct Case {
    const char* name;
    std::function<void(FakeNode&, FakeChain&, MemoryStore&)> fail;
    // The lines logged; "%" stands for the error's text, "$old" and "$new"
    // for the hashes.
    std::vector<std::string> lines;
    bool sent = false;  // the node took the new version
  };
  const std::vector<Case> cases = {
      {"first read",
       [](FakeNode&, FakeChain&, MemoryStore& s) { s.Refuse("GetFirstTransaction", "disk gone"); },
       {"UpdateUnconfirmedTransactions: error retrieving first transaction from local store %"}},
      {"latest header",
       [](FakeNode&, FakeChain& c, MemoryStore&) { c.FailBlocks("no head"); },
       {"UpdateUnconfirmedTransactions: error retrieving last block number %"}},
      {"confirmed nonce",
       [](FakeNode&, FakeChain& c, MemoryStore&) { c.FailNonce("0x3dc", "pruned"); },
       {"UpdateUnconfirmedTransactions: error retrieving nonce for " + relay + " on block 988 %"}},
      {"deletion",
       [](FakeNode&, FakeChain&, MemoryStore& s) {
         s.Refuse("RemoveTransactionsLessThanNonce", "disk full");
       },
       {"UpdateUnconfirmedTransactions: error deleting confirmed transactions %"}},
      {"second read",
       [](FakeNode&, FakeChain&, MemoryStore& s) {
         s.Refuse("GetFirstTransaction", "disk gone", 2);
       },
       {"UpdateUnconfirmedTransactions: error retrieving unconfirmed transaction from local "
        "store %"}},
      {"latest nonce",
       [](FakeNode&, FakeChain& c, MemoryStore&) { c.FailNonce("latest", "busy"); },
       {"UpdateUnconfirmedTransactions: error retrieving nonce for " + relay + " %"}},
      {"chain id",
       [](FakeNode& n, FakeChain&, MemoryStore&) {
         n.Fail("eth_chainId", "no such method");
         n.Fail("net_version", "down");
       },
       {"ChainID() failed %", "UpdateUnconfirmedTransactions: error resending transaction $old %"}},
      {"send refused",
       [](FakeNode& n, FakeChain&, MemoryStore&) {
         n.Fail("eth_sendRawTransaction", "replacement transaction underpriced");
       },
       {"ResendTransaction: error sending tx %",
        "UpdateUnconfirmedTransactions: error resending transaction $old %"}},
      {"store update",
       [](FakeNode&, FakeChain&, MemoryStore& s) {
         s.Refuse("UpdateTransactionByNonce", "disk full");
       },
       {"UpdateUnconfirmedTransactions: resent transaction 6 $old as $new",
        "UpdateUnconfirmedTransactions: error updating transaction in local store $new %"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node;
    FakeChain chain(node);
    chain.SetNonceAt(988, 6);
    chain.SetLatestNonce(6);
    auto store = std::make_shared<MemoryStore>(clock_);
    store->Put(Stored(5), Now() - 400);  // confirmed: deleted unless that fails
    eth::Transaction old = Stored(6);
    store->Put(old, Now() - 400);
    const auto before = store->Entries();
    c.fail(node, chain, *store);
    ServerOptions o;
    o.clock = clock_;
    auto server = testing::NewServerFor(node.Url(), store, o);

    LogCapture logs;
    auto r = server->UpdateUnconfirmedTransactions();
    ASSERT_TRUE(r.err);
    EXPECT_FALSE(r.value);

    const std::string newHash =
        node.Sent().empty() ? std::string("<none>") : node.Sent().back().Hash().Hex();
    std::vector<std::string> expected;
    for (std::string line : c.lines) {
      for (auto [key, value] : {std::pair<std::string, std::string>{"$old", old.Hash().Hex()},
                                {"$new", newHash},
                                {"%", r.err.Message()}}) {
        if (auto at = line.find(key); at != std::string::npos) line.replace(at, key.size(), value);
      }
      expected.push_back(line);
    }
    EXPECT_EQ(logs.Lines(), expected);

    // Up to the deletion the store is as before; after it only entry 6 is
    // left, still the old version with its old time stamp.
    auto after = store->Entries();
    if (after.size() == 2) {
      EXPECT_EQ(after, before);
    } else {
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after[0], before[1]);
    }
    EXPECT_EQ(node.Sent().size(), c.sent ? 1u : 0u);
  }
}

// Only the node's null answer to the question by hash says it does not hold
// the transaction: a failed question (an error, an answer that cannot be
// read) is no answer, so that no caller hands the node again a transaction
// it may still hold.
TEST_F(UnconfirmedTest, OnlyANullAnswerSaysTheNodeDoesNotKnowATransaction) {
  auto client = ethclient::NewEthClient(node_.Url(), 1000000000);
  ASSERT_TRUE(client.ok()) << client.err.Message();
  const eth::Transaction tx = Stored(6);

  EXPECT_EQ(NodeKnowsTransaction(*client.value(), tx.Hash()), NodeKnows::kNo);
  node_.Hold(tx);
  EXPECT_EQ(NodeKnowsTransaction(*client.value(), tx.Hash()), NodeKnows::kYes);
  node_.Fail("eth_getTransactionByHash", "busy");
  EXPECT_EQ(NodeKnowsTransaction(*client.value(), tx.Hash()), NodeKnows::kNoAnswer);
  node_.Fail("eth_getTransactionByHash", "");
  node_.Server().On("eth_getTransactionByHash", [](const boost::json::array&) {
    return rpc::testing::Reply::Result(boost::json::value("not a transaction"));
  });
  EXPECT_EQ(NodeKnowsTransaction(*client.value(), tx.Hash()), NodeKnows::kNoAnswer);
}

}  // namespace
}  // namespace relay
