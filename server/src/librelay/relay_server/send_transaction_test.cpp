// Sending the relay's own transactions under the nonce discipline, against a
// scripted node behind the real node client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "eth/signer.h"
#include "librelay/relay_hub_sol/relay_hub.h"
#include "librelay/relay_server/nonce.h"
#include "librelay/relay_server/relay_server.h"
#include "librelay/relay_server/testing/engine_test_util.h"
#include "librelay/relay_server/testing/fake_node.h"
#include "librelay/relay_server/testing/log_capture.h"
#include "librelay/relay_server/testing/recording_store.h"
#include "librelay/relay_server/testing/stepping_clock.h"
#include "testutil/node_oracle.h"

namespace relay {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeNode;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::RecordingStore;
using testing::ServerOptions;
using testing::SetNonceCounter;
using testing::SteppingClock;

const eth::Address kOwner =
    eth::Address::FromHex("0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266").value();
const std::string kPlainDescription = "SendBalanceToOwner(to=" + eth::Checksum(kOwner) + ")";
const std::string kDataDescription =
    "RegisterRelay(address=0x2c7536E3605D9C16a7a3D7b1898e529396a65c23, url=http://relay.test:8090)";

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override { SetNonceCounter(0); }

  std::shared_ptr<RelayServer> Server(bool devMode = false) {
    ServerOptions o;
    o.devMode = devMode;
    return testing::NewServerFor(node_.Url(), store_, o);
  }

  static base::Partial<std::optional<eth::Transaction>> SendPlain(RelayServer& s) {
    return s.sendPlainTransaction(kPlainDescription, kOwner, eth::BigInt(5000), 21000,
                                  eth::BigInt(2000000000), {});
  }

  // A registration whose builder sets everything the binding would ask for,
  // so that the builder costs exactly the raw send.
  static base::Partial<std::optional<eth::Transaction>> SendData(RelayServer& s) {
    return s.sendDataTransaction(kDataDescription, [&s](bind::TransactOptions opts) {
      opts.GasPrice = eth::BigInt(2000000000);
      opts.GasLimit = 90000;
      return s.rhub->RegisterRelay(opts, eth::BigInt(10), "http://relay.test:8090");
    });
  }

  FakeNode node_;
  std::shared_ptr<RecordingStore> store_ = std::make_shared<RecordingStore>();
  LogCapture log_;
};

enum class Kind { kPlain, kData };

std::vector<uint64_t> Nonces(const std::vector<eth::Transaction>& txs) {
  std::vector<uint64_t> out;
  for (const auto& tx : txs) out.push_back(tx.nonce);
  return out;
}

struct NonceCase {
  const char* name;
  bool devMode;
  uint64_t counterBefore;
  std::vector<uint64_t> nodeNonces;  // the node's pending nonce at each send
  std::vector<uint64_t> wantNonces;
  uint64_t wantCounter;
};

TEST_F(SendTest, NonceFollowsTheNodeAndRunsAheadOfIt) {
  const NonceCase cases[] = {
      {"first send takes the node's nonce", false, 0, {7}, {7}, 8},
      {"node still reports 7: the counter runs ahead", false, 0, {7, 7}, {7, 8}, 9},
      {"developer mode follows the node", true, 0, {7, 7}, {7, 7}, 8},
      {"node dropped transactions: the counter wins", false, 9, {5}, {9}, 10},
      {"developer mode goes down with the node", true, 9, {5}, {5}, 6},
      {"node ahead of the counter", false, 3, {12, 12, 20}, {12, 13, 20}, 21},
  };
  for (Kind kind : {Kind::kPlain, Kind::kData}) {
    for (const NonceCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kind == Kind::kPlain ? " (plain)" : " (data)"));
      FakeNode node;
      auto store = std::make_shared<RecordingStore>();
      ServerOptions o;
      o.devMode = c.devMode;
      auto server = testing::NewServerFor(node.Url(), store, o);
      SetNonceCounter(c.counterBefore);
      for (uint64_t nodeNonce : c.nodeNonces) {
        node.SetPendingNonce(nodeNonce);
        auto r = kind == Kind::kPlain ? SendPlain(*server) : SendData(*server);
        ASSERT_TRUE(r.ok()) << r.err.Message();
        ASSERT_TRUE(r.value.has_value());
      }
      EXPECT_EQ(Nonces(node.Sent()), c.wantNonces);
      EXPECT_EQ(Nonces(store->Saved()), c.wantNonces);
      EXPECT_EQ(nonceCounter.load(), c.wantCounter);
    }
  }
}

TEST_F(SendTest, PlainTransactionIsSignedUnderEip155WithTheNodesChainId) {
  node_.SetNetVersion("3");
  node_.SetPendingNonce(12);
  auto server = Server();
  auto r = SendPlain(*server);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  ASSERT_TRUE(r.value);
  const eth::Transaction& tx = *r.value;
  EXPECT_TRUE(tx.v == 41 || tx.v == 42) << tx.v;
  EXPECT_EQ(tx.nonce, 12u);
  EXPECT_EQ(tx.to, kOwner);
  EXPECT_EQ(tx.value, 5000);
  EXPECT_EQ(tx.gas, 21000u);
  EXPECT_EQ(tx.gasPrice, 2000000000);
  EXPECT_TRUE(tx.data.empty());
  EXPECT_THAT(node_.SentRaw(), ElementsAre(tx.EncodeRlp()));
  EXPECT_THAT(store_->Saved(), ElementsAre(tx));

  // Read back by an independent implementation.
  auto parsed = testutil::RunNodeOracle("server/src/librelay/relay_server/testing/relay_oracle.js",
                                        {{"parse", {eth::Hex(tx.EncodeRlp())}}});
  ASSERT_TRUE(parsed.ok()) << parsed.err.Message();
  const auto& p = parsed.value().at("parsed").at(0).as_object();
  EXPECT_EQ(p.at("from").as_string(), server->Address().Hex());
  EXPECT_EQ(p.at("chainId").as_string(), "3");
  EXPECT_EQ(p.at("hash").as_string(), tx.Hash().Hex());

  EXPECT_THAT(node_.Methods(),
              ElementsAre("eth_getTransactionCount", "net_version", "eth_sendRawTransaction"));
  EXPECT_THAT(log_.Lines(), ElementsAre(kPlainDescription + " tx sending",
                                        kPlainDescription + " tx sent: " + tx.Hash().Hex()));
}

TEST_F(SendTest, DataTransactionIsSignedWithoutChainIdAndLogsItsNonce) {
  node_.SetPendingNonce(12);
  auto server = Server();
  std::optional<bind::TransactOptions> given;
  auto r = server->sendDataTransaction(kDataDescription, [&](bind::TransactOptions opts) {
    given = opts;
    opts.GasPrice = eth::BigInt(2000000000);
    opts.GasLimit = 90000;
    return server->rhub->RegisterRelay(opts, eth::BigInt(10), "http://relay.test:8090");
  });
  ASSERT_TRUE(r.ok()) << r.err.Message();
  ASSERT_TRUE(r.value);
  const eth::Transaction& tx = *r.value;

  // The builder gets the relay's keyed options with the nonce and nothing else.
  ASSERT_TRUE(given);
  EXPECT_EQ(given->From, server->Address());
  EXPECT_EQ(given->Nonce, eth::BigInt(12));
  EXPECT_TRUE(given->Signer);
  EXPECT_FALSE(given->Value);
  EXPECT_FALSE(given->GasPrice);
  EXPECT_EQ(given->GasLimit, 0u);

  EXPECT_TRUE(tx.v == 27 || tx.v == 28) << tx.v;
  EXPECT_EQ(eth::RecoverSender(tx).value(), server->Address());
  EXPECT_EQ(tx.nonce, 12u);
  EXPECT_THAT(store_->Saved(), ElementsAre(tx));
  // Nonce, price and limit all set: the builder's only request is the send.
  EXPECT_THAT(node_.Methods(), ElementsAre("eth_getTransactionCount", "eth_sendRawTransaction"));
  EXPECT_THAT(log_.Lines(),
              ElementsAre(kDataDescription + " tx sending",
                          kDataDescription + " tx sent: " + tx.Hash().Hex() + " (12)"));
}

TEST_F(SendTest, UnsetGasLimitCostsAPendingCodeQueryAndAnEstimate) {
  auto server = Server();
  auto r = server->sendDataTransaction(kDataDescription, [&](bind::TransactOptions opts) {
    opts.GasPrice = eth::BigInt(2000000000);
    return server->rhub->RegisterRelay(opts, eth::BigInt(10), "http://relay.test:8090");
  });
  ASSERT_TRUE(r.ok()) << r.err.Message();
  auto requests = node_.Server().Requests();
  std::vector<std::string> methods;
  for (const auto& q : requests) methods.push_back(q.method);
  EXPECT_THAT(methods, ElementsAre("eth_getTransactionCount", "eth_getCode", "eth_estimateGas",
                                   "eth_sendRawTransaction"));
  EXPECT_EQ(requests[1].params.at(1).as_string(), "pending");
  EXPECT_EQ(r.value->gas, 0x5208u + 20000);
}

TEST_F(SendTest, NodeRefusesTheSend) {
  for (Kind kind : {Kind::kPlain, Kind::kData}) {
    SCOPED_TRACE(kind == Kind::kPlain ? "plain" : "data");
    FakeNode node;
    auto store = std::make_shared<RecordingStore>();
    auto server = testing::NewServerFor(node.Url(), store);
    SetNonceCounter(0);
    LogCapture log;
    node.Fail("eth_sendRawTransaction", "nonce too low");

    auto r = kind == Kind::kPlain ? SendPlain(*server) : SendData(*server);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.Message(), "nonce too low");
    // The plain send hands back what it signed; the builder returns nothing.
    if (kind == Kind::kPlain) {
      ASSERT_TRUE(r.value);
      EXPECT_EQ(r.value->nonce, 7u);
    } else {
      EXPECT_FALSE(r.value);
    }
    const std::string& description = kind == Kind::kPlain ? kPlainDescription : kDataDescription;
    EXPECT_THAT(log.Lines(), ElementsAre(description + " tx sending",
                                         description + " error sending tx: nonce too low"));
    EXPECT_EQ(nonceCounter.load(), 7u);  // the node's nonce, not advanced
    EXPECT_TRUE(store->Saved().empty());

    // The next send asks again and reuses the nonce.
    node.Fail("eth_sendRawTransaction", "");
    auto again = kind == Kind::kPlain ? SendPlain(*server) : SendData(*server);
    ASSERT_TRUE(again.ok()) << again.err.Message();
    EXPECT_EQ(again.value->nonce, 7u);
    EXPECT_EQ(nonceCounter.load(), 8u);
  }
}

TEST_F(SendTest, StoreRefusalReturnsTheSentTransactionWithTheStoresError) {
  for (Kind kind : {Kind::kPlain, Kind::kData}) {
    SCOPED_TRACE(kind == Kind::kPlain ? "plain" : "data");
    FakeNode node;
    auto store = std::make_shared<RecordingStore>();
    auto server = testing::NewServerFor(node.Url(), store);
    SetNonceCounter(0);
    LogCapture log;
    store->RefuseSaves("IO error: disk full");

    auto r = kind == Kind::kPlain ? SendPlain(*server) : SendData(*server);
    EXPECT_EQ(r.err.Message(), "IO error: disk full");
    ASSERT_TRUE(r.value);
    EXPECT_EQ(r.value->nonce, 7u);
    ASSERT_EQ(node.Sent().size(), 1u);
    EXPECT_EQ(node.Sent()[0], *r.value);
    EXPECT_EQ(nonceCounter.load(), 8u);
    const std::string& description = kind == Kind::kPlain ? kPlainDescription : kDataDescription;
    ASSERT_EQ(log.Lines().size(), 3u);
    EXPECT_EQ(log.Lines()[2], description + " error saving tx: IO error: disk full");
  }
}

TEST_F(SendTest, FailedNonceQuerySendsNothing) {
  for (Kind kind : {Kind::kPlain, Kind::kData}) {
    SCOPED_TRACE(kind == Kind::kPlain ? "plain" : "data");
    FakeNode node;
    auto server = testing::NewServerFor(node.Url(), store_);
    SetNonceCounter(4);
    LogCapture log;
    node.Fail("eth_getTransactionCount", "connection refused");
    bool built = false;
    auto r = kind == Kind::kPlain ? SendPlain(*server)
                                  : server->sendDataTransaction(kDataDescription, [&](auto opts) {
                                      built = true;
                                      return server->rhub->RegisterRelay(opts, 10, "u");
                                    });
    EXPECT_EQ(r.err.Message(), "connection refused");
    EXPECT_FALSE(r.value);
    EXPECT_FALSE(built);
    const std::string& description = kind == Kind::kPlain ? kPlainDescription : kDataDescription;
    EXPECT_THAT(log.Lines(), ElementsAre(description + " tx sending", "connection refused",
                                         description + " error polling nonce: connection refused"));
    EXPECT_THAT(node.Methods(), ElementsAre("eth_getTransactionCount"));
    EXPECT_EQ(nonceCounter.load(), 4u);
  }
  EXPECT_TRUE(store_->Saved().empty());
}

TEST_F(SendTest, PlainSendWithoutChainIdOrSignatureSendsNothing) {
  struct Case {
    const char* netVersion;  // empty: the node fails the request
    std::vector<std::string> wantLog;
  };
  const Case cases[] = {
      {"",
       {"ChainID() failed no such method",
        kPlainDescription + " error getting chain id: no such method"}},
      // EIP-155 needs a positive chain id.
      {"0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.netVersion);
    FakeNode node;
    auto server = testing::NewServerFor(node.Url(), store_);
    SetNonceCounter(0);
    LogCapture log;
    if (*c.netVersion) {
      node.SetNetVersion(c.netVersion);
    } else {
      node.Fail("net_version", "no such method");
    }
    auto r = SendPlain(*server);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.value);
    auto lines = log.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], kPlainDescription + " tx sending");
    if (c.wantLog.empty()) {
      EXPECT_THAT(lines, ElementsAre(lines[0],
                                     kPlainDescription + " error signing tx: " + r.err.Message()));
    } else {
      EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
                  ElementsAreArray(c.wantLog));
    }
    EXPECT_THAT(node.Methods(), ElementsAre("eth_getTransactionCount", "net_version"));
    EXPECT_EQ(nonceCounter.load(), 7u);
  }
  EXPECT_TRUE(store_->Saved().empty());
}

TEST_F(SendTest, ChainIdIsAskedOnceAcrossSends) {
  auto server = Server();
  ASSERT_TRUE(SendPlain(*server).ok());
  ASSERT_TRUE(SendPlain(*server).ok());
  auto methods = node_.Methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "net_version"), 1);
}

TEST_F(SendTest, BuilderErrorAndExceptionLeaveTheCounterAndReleaseTheLock) {
  auto server = Server();
  auto refused = server->sendDataTransaction(kDataDescription, [](bind::TransactOptions) {
    return base::Result<eth::Transaction>(base::Error("not authorized to sign this account"));
  });
  EXPECT_EQ(refused.err.Message(), "not authorized to sign this account");
  EXPECT_FALSE(refused.value);
  EXPECT_EQ(log_.Lines().back(),
            kDataDescription + " error sending tx: not authorized to sign this account");

  EXPECT_THROW(
      server->sendDataTransaction(kDataDescription,
                                  [](bind::TransactOptions) -> base::Result<eth::Transaction> {
                                    throw std::runtime_error("builder broke");
                                  }),
      std::runtime_error);
  ASSERT_TRUE(nonceLock.try_lock()) << "the nonce lock is still held";
  nonceLock.unlock();
  EXPECT_EQ(nonceCounter.load(), 7u);
  EXPECT_TRUE(store_->Saved().empty());
  EXPECT_TRUE(node_.Sent().empty());

  // Later sends are not disturbed.
  auto r = SendData(*server);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.value->nonce, 7u);
}

// ---- awaitTransactionMined -------------------------------------------------

boost::json::value ReceiptJson(const eth::Hash& hash, uint64_t status) {
  return boost::json::object{
      {"status", eth::ToQuantity(status)},
      {"transactionHash", hash.Hex()},
      {"blockHash", eth::Keccak256(std::string_view("block")).Hex()},
      {"blockNumber", "0x5"},
      {"gasUsed", "0x5208"},
      {"contractAddress", nullptr},
      {"logs", boost::json::array{}},
  };
}

eth::Transaction SomeTransaction() {
  eth::Transaction tx;
  tx.nonce = 3;
  tx.gasPrice = 1;
  tx.gas = 21000;
  tx.to = kOwner;
  return eth::SignHomestead(tx, testing::FakeRelayKey()).value();
}

size_t ReceiptQueries(const FakeNode& node) {
  auto methods = node.Methods();
  return std::count(methods.begin(), methods.end(), "eth_getTransactionReceipt");
}

TEST_F(SendTest, AwaitFindsAReceiptThatAppearsAfterTwoSeconds) {
  auto server = Server();
  const eth::Transaction tx = SomeTransaction();
  const auto start = std::chrono::steady_clock::now();
  node_.Server().On("eth_getTransactionReceipt", [&](const boost::json::array& params) {
    EXPECT_EQ(params.at(0).as_string(), tx.Hash().Hex());
    if (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
      return rpc::testing::Reply::Result(nullptr);
    }
    return rpc::testing::Reply::Result(ReceiptJson(tx.Hash(), 1));
  });
  EXPECT_FALSE(server->awaitTransactionMined(tx));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  size_t queries = ReceiptQueries(node_);
  EXPECT_TRUE(queries == 4 || queries == 5) << queries;
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SendTest, AwaitCountsOnlyTheLastAnswer) {
  auto clock = std::make_shared<SteppingClock>();
  ServerOptions o;
  o.clock = clock;
  auto server = testing::NewServerFor(node_.Url(), store_, o);
  const eth::Transaction tx = SomeTransaction();
  int query = 0;
  std::vector<int64_t> queriedAtMs;
  node_.Server().On("eth_getTransactionReceipt", [&](const boost::json::array&) {
    ++query;
    queriedAtMs.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->Elapsed()).count());
    if (query <= 2) return rpc::testing::Reply::Error(-32000, "header not found");
    if (query <= 4) return rpc::testing::Reply::Result(nullptr);
    return rpc::testing::Reply::Result(ReceiptJson(tx.Hash(), 1));
  });
  EXPECT_FALSE(server->awaitTransactionMined(tx, clock->Sleeper()));
  // The first query comes after one pause, and every one after another.
  EXPECT_THAT(queriedAtMs, ElementsAre(500, 1000, 1500, 2000, 2500));
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SendTest, AwaitReportsAFailedTransaction) {
  auto clock = std::make_shared<SteppingClock>();
  ServerOptions o;
  o.clock = clock;
  auto server = testing::NewServerFor(node_.Url(), store_, o);
  const eth::Transaction tx = SomeTransaction();
  node_.Server().On("eth_getTransactionReceipt", [&](const boost::json::array&) {
    return rpc::testing::Reply::Result(ReceiptJson(tx.Hash(), 0));
  });
  base::Error err = server->awaitTransactionMined(tx, clock->Sleeper());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr(tx.Hash().Hex()));
  EXPECT_THAT(err.Message(), HasSubstr("failed"));
  EXPECT_THAT(log_.Lines(), ElementsAre("tx failed: tx receipt status 0"));
  EXPECT_EQ(ReceiptQueries(node_), 1u);
}

TEST_F(SendTest, AwaitGivesUpAfterSixtySeconds) {
  auto clock = std::make_shared<SteppingClock>();
  ServerOptions o;
  o.clock = clock;
  auto server = testing::NewServerFor(node_.Url(), store_, o);
  node_.Server().On("eth_getTransactionReceipt",
                    [](const boost::json::array&) { return rpc::testing::Reply::Result(nullptr); });
  base::Error err = server->awaitTransactionMined(SomeTransaction(), clock->Sleeper());
  EXPECT_EQ(err.Message(), "not found");
  EXPECT_THAT(log_.Lines(), ElementsAre("Could not get tx receipt not found"));
  // The limit is tested before each pause: the last query starts at 60 s.
  EXPECT_EQ(ReceiptQueries(node_), 120u);
  EXPECT_EQ(clock->Elapsed(), std::chrono::seconds(60));
}

}  // namespace
}  // namespace relay
