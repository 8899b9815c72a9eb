// Sending the relay's own transactions under the nonce discipline, against a
// scripted node behind the real node client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/testing/node_oracle.h"
#include "base/testing/temp_dir.h"
#include "eth/signer.h"
#include "librelay/relay_hub_sol/relay_hub.h"
#include "librelay/relay_server/nonce.h"
#include "librelay/relay_server/relay_server.h"
#include "librelay/relay_server/testing/engine_test_util.h"
#include "librelay/relay_server/testing/fake_node.h"
#include "librelay/relay_server/testing/relay_server_test_peer.h"
#include "librelay/relay_server/testing/stepping_clock.h"
#include "librelay/txstore/leveldb_store/leveldb_store.h"
#include "librelay/txstore/leveldb_store/testing/store_test_util.h"
#include "librelay/txstore/testing/memory_store.h"
#include "utils/testing/log_capture.h"

namespace relay {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeNode;
using ::testing::HasSubstr;
using testing::ServerOptions;
using testing::SetNonceCounter;
using testing::SteppingClock;
using txstore::testing::ManualClock;
using txstore::testing::MemoryStore;
using utils::testing::LogCapture;

// Must stay above kPlainDescription, which is built from it: globals of one file are initialised
// in the order of their definition.
const eth::Address kOwner =
    eth::Address::FromHex("0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266").value();
// The descriptions only label log lines; the send takes its recipient and data from its other
// arguments.
const std::string kPlainDescription = "SendBalanceToOwner(to=" + eth::Checksum(kOwner) + ")";
const std::string kDataDescription =
    "RegisterRelay(address=0x2c7536E3605D9C16a7a3D7b1898e529396a65c23, url=http://relay.test:8090)";

// Gives each test a fake node, a memory store and a log capture. The nonce counter and the nonce
// lock are globals shared by all servers in the process, so a test must not assume that a new
// server starts with a new counter. Where a test sets nothing else, the node reports pending nonce
// 7 and chain id 1337.
class SendTest : public ::testing::Test {
 protected:
  // The counter keeps its value from one test to the next. Tests that loop over cases have to
  // reset it themselves, as this runs once per test.
  void SetUp() override { SetNonceCounter(0); }

  std::shared_ptr<RelayServer> Server(bool devMode = false) {
    ServerOptions o;
    o.devMode = devMode;
    return testing::NewServerFor(node_.Url(), store_, o);
  }
  // One whose waits pass on `clock`.
  std::shared_ptr<RelayServer> Server(std::shared_ptr<SteppingClock> clock) {
    ServerOptions o;
    o.clock = std::move(clock);
    return testing::NewServerFor(node_.Url(), store_, o);
  }

  // Sends 5000 wei at a price of 2 gwei with the 21000 gas that a bare transfer costs. The result
  // can hold a transaction and an error at once.
  static base::Partial<std::optional<eth::Transaction>> SendPlain(RelayServer& s) {
    return testing::RelayServerTestPeer(s).SendPlainTransaction(
        kPlainDescription, kOwner, eth::BigInt(5000), 21000, eth::BigInt(2000000000), {});
  }

  // A registration whose builder sets everything the binding would ask for,
  // so that the builder costs exactly the raw send.
  static base::Partial<std::optional<eth::Transaction>> SendData(RelayServer& s) {
    return testing::RelayServerTestPeer(s).SendDataTransaction(
        kDataDescription, [&s](bind::TransactOptions opts) {
          // The nonce and the signer are left as the server set them. The signer is what records
          // the transaction in the store, so a builder that replaced it would change what is being
          // tested.
          opts.GasPrice = eth::BigInt(2000000000);
          opts.GasLimit = 90000;
          return testing::RelayServerTestPeer(s).Hub().RegisterRelay(opts, eth::BigInt(10),
                                                                     "http://relay.test:8090");
        });
  }

  // Sending lists the entries (to skip their nonces), writes entries and
  // undoes them only: any other read or a deletion on this path is a fault.
  void TearDown() override {
    // Looks at the fixture's store only; tests that make a store of their own are not covered by
    // this check.
    for (const char* op : {"Clear", "GetFirstTransaction", "RemoveTransactionsLessThanNonce",
                           "UpdateTransactionByNonce"}) {
      EXPECT_EQ(store_->Calls(op), 0) << op;
    }
  }

  FakeNode node_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  LogCapture log_;
};

// The two ways to send. The plain one is signed by the server with the chain id; the data one is
// signed within the builder, at first without it. They record and count in separate code, so most
// tests run both.
enum class Kind { kPlain, kData };

// Signed with the relay's key and priced at 1, so it differs from what SendPlain and SendData make
// for the same nonce. Equal nonces must give equal transactions, since tests compare the hash of
// one call with that of another.
eth::Transaction SomeTransaction(uint64_t nonce = 3) {
  eth::Transaction tx;
  tx.nonce = nonce;
  tx.gasPrice = 1;
  tx.gas = 21000;
  tx.to = kOwner;
  return eth::SignHomestead(tx, testing::FakeRelayKey()).value();
}

// Keeps the order, so a comparison of the lists also checks the order of sending.
std::vector<uint64_t> Nonces(const std::vector<eth::Transaction>& txs) {
  std::vector<uint64_t> out;
  for (const auto& tx : txs) out.push_back(tx.nonce);
  return out;
}

// `nodeNonces` has one element per send, and `wantCounter` is one more than the last nonce used.
struct NonceCase {
  const char* name;
  bool devMode;
  uint64_t counterBefore;
  std::vector<uint64_t> nodeNonces;  // the node's pending nonce at each send
  std::vector<uint64_t> wantNonces;
  uint64_t wantCounter;
};

// Outside developer mode the larger of the node's nonce and the counter wins. In the last case the
// counter starts at 3 and the node says 12, so 12 is used and the counter becomes 13; the node
// still says 12, so 13 is used; then the node's 20 beats 14 and the counter ends at 21. In
// developer mode the node's value is taken even when lower: counter 9 and node 5 give 5.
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
      // Each case gets a new node and store because the lists of sent and saved transactions are
      // compared whole.
      FakeNode node;
      auto store = std::make_shared<MemoryStore>();
      ServerOptions o;
      o.devMode = c.devMode;
      auto server = testing::NewServerFor(node.Url(), store, o);
      // Needed for every case, since the counter still holds what the previous case left in it.
      SetNonceCounter(c.counterBefore);
      for (uint64_t nodeNonce : c.nodeNonces) {
        node.SetPendingNonce(nodeNonce);
        auto r = kind == Kind::kPlain ? SendPlain(*server) : SendData(*server);
        ASSERT_TRUE(r.ok()) << r.err.Message();
        // The value and the error are separate fields of the result, so ok() alone does not show
        // that a transaction came back; reading an empty one would be undefined.
        ASSERT_TRUE(r.value.has_value());
      }
      EXPECT_EQ(Nonces(node.Sent()), c.wantNonces);
      EXPECT_EQ(Nonces(store->Saved()), c.wantNonces);
      EXPECT_EQ(nonceCounter.load(), c.wantCounter);
    }
  }
}

// After a restart the counter is 0 and the node may have forgotten pending
// transactions whose entries are still in the store: their nonces are not
// given to new transactions, their entries stay as they were, and the node
// gets each of them again, as signed, before the new one.
TEST_F(SendTest, StoredUnconfirmedNoncesAreSkipped) {
  struct Case {
    const char* name;
    std::vector<uint64_t> stored;
    uint64_t nodeNonce;
    uint64_t want;
    std::vector<uint64_t> wantSent;  // in order, the new one last
    // Stored nonces the node knows by hash though its pending nonce is not
    // past them (ganache's counts mined transactions only): handing one
    // again would have it executed twice there.
    std::vector<uint64_t> held = {};
  };
  // In the gap case 7 is stored, so it is sent again and skipped; 8 is free and goes to the new
  // transaction. The search stops there, so the stored 9 is not sent. With 7 held by the node, 7
  // is skipped without being sent, because the node already knows its hash.
  const Case cases[] = {
      {"the node forgot the stored nonce 7", {7}, 7, 8, {7, 8}},
      {"it forgot 7 and 8", {7, 8}, 7, 9, {7, 8, 9}},
      {"a gap at 8 is filled", {7, 9}, 7, 8, {7, 8}},
      {"entries below the node's nonce do not count", {3, 4}, 7, 7, {7}},
      {"its pending nonce ignores its pool, which holds 7", {7}, 7, 8, {8}, {7}},
      {"it holds 7 and forgot 8", {7, 8}, 7, 9, {8, 9}, {7}},
  };
  for (Kind kind : {Kind::kPlain, Kind::kData}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kind == Kind::kPlain ? " (plain)" : " (data)"));
      FakeNode node;
      auto store = std::make_shared<MemoryStore>();
      std::vector<eth::Transaction> before;
      // The entries are saved before the server exists, as a restarted process would find them.
      for (uint64_t n : c.stored) {
        before.push_back(SomeTransaction(n));
        // SaveTransaction returns an Error, which is true when something went wrong; hence
        // ASSERT_FALSE for success.
        ASSERT_FALSE(store->SaveTransaction(before.back()));
      }
      // Makes the node know the transaction by its hash without listing it among those sent to it.
      for (uint64_t n : c.held) node.Hold(SomeTransaction(n));
      auto server = testing::NewServerFor(node.Url(), store);
      SetNonceCounter(0);
      node.SetPendingNonce(c.nodeNonce);
      auto r = kind == Kind::kPlain ? SendPlain(*server) : SendData(*server);
      ASSERT_TRUE(r.ok()) << r.err.Message();
      EXPECT_EQ(r.value->nonce, c.want);
      EXPECT_EQ(Nonces(node.Sent()), c.wantSent);
      for (const auto& tx : node.Sent()) {
        // Whatever has another nonce than the new transaction is a repeat, and must equal its
        // stored form, signature included.
        if (tx.nonce != c.want) {
          EXPECT_THAT(before, Contains(tx)) << "sent again as stored";
        }
      }
      // Repeats do not move the counter: it ends one past the new transaction however many went
      // before it.
      EXPECT_EQ(nonceCounter.load(), c.want + 1);
      std::vector<eth::Transaction> entries;
      for (const auto& e : store->Entries()) entries.push_back(e);
      for (const auto& old : before) {
        EXPECT_THAT(entries, Contains(old)) << old.nonce;
      }
    }
  }
}

// Choosing a nonce needs the list of stored entries. Without it, a nonce already taken by an
// unconfirmed transaction could be given out again, so the send stops before it signs anything.
TEST_F(SendTest, UnreadableStoreSendsNothing) {
  auto server = Server();
  store_->Refuse("ListTransactions", "disk on fire");
  auto r = SendPlain(*server);
  EXPECT_EQ(r.err.Message(), "disk on fire");
  EXPECT_TRUE(node_.Sent().empty());
  EXPECT_TRUE(store_->Saved().empty());
}

TEST_F(SendTest, PlainTransactionIsSignedUnderEip155WithTheNodesChainId) {
  node_.SetChainId(3);
  // Kept equal to the chain id; a difference would add a warning to the log, which is compared
  // whole below.
  node_.SetNetVersion("3");
  node_.SetPendingNonce(12);
  auto server = Server();
  auto r = SendPlain(*server);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  ASSERT_TRUE(r.value);
  const eth::Transaction& tx = *r.value;
  // Under EIP-155, v is 35 or 36 plus twice the chain id: for chain id 3 that is 41 or 42.
  EXPECT_TRUE(tx.v == 41 || tx.v == 42) << tx.v;
  EXPECT_EQ(tx.nonce, 12u);
  EXPECT_EQ(tx.to, kOwner);
  EXPECT_EQ(tx.value, 5000);
  EXPECT_EQ(tx.gas, 21000u);
  EXPECT_EQ(tx.gasPrice, 2000000000);
  EXPECT_TRUE(tx.data.empty());
  // The returned transaction, the bytes on the wire and the stored entry must all be the same one;
  // a caller that waits for the returned hash relies on it.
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

  // The nonce comes first and the chain id second, as signing needs both. net_version is asked
  // only to compare it with the chain id.
  EXPECT_THAT(node_.Methods(), ElementsAre("eth_getTransactionCount", "eth_chainId", "net_version",
                                           "eth_sendRawTransaction"));
  EXPECT_THAT(log_.Lines(), ElementsAre(kPlainDescription + " tx sending",
                                        kPlainDescription + " tx sent: " + tx.Hash().Hex()));
}

TEST_F(SendTest, DataTransactionIsSignedWithoutChainIdAndLogsItsNonce) {
  node_.SetPendingNonce(12);
  auto server = Server();
  std::optional<bind::TransactOptions> given;
  auto r = testing::RelayServerTestPeer(*server).SendDataTransaction(
      kDataDescription, [&](bind::TransactOptions opts) {
        // Copied before the builder changes anything, so the checks below see exactly what the
        // server handed over.
        given = opts;
        opts.GasPrice = eth::BigInt(2000000000);
        opts.GasLimit = 90000;
        return testing::RelayServerTestPeer(*server).Hub().RegisterRelay(opts, eth::BigInt(10),
                                                                         "http://relay.test:8090");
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
  // Zero is how the options say "no limit set"; the binding then asks the node for an estimate.
  EXPECT_EQ(given->GasLimit, 0u);

  // 27 and 28 are the values of a signature without a chain id, which is why no eth_chainId
  // request appears below.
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

// The builder sets the price but no gas limit, so the binding first checks that the contract has
// code and then asks for an estimate, both between the nonce query and the send.
TEST_F(SendTest, UnsetGasLimitCostsAPendingCodeQueryAndAnEstimate) {
  auto server = Server();
  auto r = testing::RelayServerTestPeer(*server).SendDataTransaction(
      kDataDescription, [&](bind::TransactOptions opts) {
        opts.GasPrice = eth::BigInt(2000000000);
        return testing::RelayServerTestPeer(*server).Hub().RegisterRelay(opts, eth::BigInt(10),
                                                                         "http://relay.test:8090");
      });
  ASSERT_TRUE(r.ok()) << r.err.Message();
  auto requests = node_.Server().Requests();
  std::vector<std::string> methods;
  for (const auto& q : requests) methods.push_back(q.method);
  EXPECT_THAT(methods, ElementsAre("eth_getTransactionCount", "eth_getCode", "eth_estimateGas",
                                   "eth_sendRawTransaction"));
  // Request 1 is the eth_getCode of the list above, and its second parameter names the block state
  // asked about.
  EXPECT_EQ(requests[1].params.at(1).as_string(), "pending");
  // 0x5208 is 21000, so the limit sent is 41000.
  EXPECT_EQ(r.value->gas, 0x5208u + 20000);
}

// A store on disk in a scratch directory, for the tests of what a send
// leaves on disk.
struct DiskStore {
  DiskStore() {
    // The clock stands still at 100, so that is the time stamp of each entry recorded through this
    // store.
    auto r = txstore::NewLevelDbTxStore(dir / "db", std::make_shared<ManualClock>(100));
    EXPECT_TRUE(r.ok()) << r.err.Message();
    store = r.value();
  }
  // Every entry as (key, value) hexadecimal, in key order.
  std::vector<std::pair<std::string, std::string>> Raw() const {
    // Reads the database itself rather than the store's decoded list, so a change in any byte
    // shows, time stamps included.
    std::vector<std::pair<std::string, std::string>> out;
    // The iterator is freed when this function returns; LevelDB requires that before its database
    // is closed.
    std::unique_ptr<leveldb::Iterator> it(store->Db()->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      out.emplace_back(eth::HexNoPrefix(eth::AsBytes(it->key().ToString())),
                       eth::HexNoPrefix(eth::AsBytes(it->value().ToString())));
    }
    return out;
  }
  // The entries a restart would find if the process died now: the store's
  // directory copied as it is on disk and opened as a second database.
  std::vector<txstore::TimestampedTransaction> AfterCrash() const {
    testutil::TempDir copy;
    std::filesystem::copy(dir / "db", copy / "db", std::filesystem::copy_options::recursive);
    // The lock file came along from the database that is still open. The copy makes its own when
    // it is opened.
    std::filesystem::remove(copy / "db/LOCK");
    auto reopened = txstore::NewLevelDbTxStore(copy / "db", nullptr);
    EXPECT_TRUE(reopened.ok()) << reopened.err.Message();
    // EXPECT_TRUE reports a failure but goes on, so this return keeps a failed open from being
    // read as a store.
    if (!reopened.ok()) return {};
    auto list = reopened.value()->ListTransactions();
    EXPECT_TRUE(list.ok()) << list.err.Message();
    return list.ok() ? list.value() : std::vector<txstore::TimestampedTransaction>{};
  }

  // Declared before `store` and so destroyed after it: the database is let go before its
  // directory.
  testutil::TempDir dir;
  std::shared_ptr<txstore::LevelDbTxStore> store;
};

// The refusal is an answer of the node, so the send must undo its record. With an entry of nonce 7
// already stored, 7 is skipped and the new transaction gets 8, which leaves nothing at 8 after the
// refusal.
TEST_F(SendTest, NodeRefusalPutsTheStoreBackAsItWas) {
  for (Kind kind : {Kind::kPlain, Kind::kData}) {
    for (bool entryBefore : {false, true}) {
      SCOPED_TRACE(std::string(kind == Kind::kPlain ? "plain" : "data") +
                   (entryBefore ? ", an entry of the nonce before" : ", no entry before"));
      FakeNode node;
      DiskStore disk;
      // An entry of nonce 7 from before (a transaction the node has lost),
      // and one of another nonce that no send may touch.
      if (entryBefore) {
        ASSERT_FALSE(disk.store->SaveTransaction(SomeTransaction(7)));
      }
      // Nonce 3 lies below the node's 7, so this entry is neither skipped nor sent again; it is
      // there to show an undo that reaches too far.
      ASSERT_FALSE(disk.store->SaveTransaction(SomeTransaction(3)));
      const auto before = disk.Raw();
      auto server = testing::NewServerFor(node.Url(), disk.store);
      SetNonceCounter(0);
      LogCapture log;
      // The failure also meets the repeat of the stored nonce 7, which comes before the new send.
      node.Fail("eth_sendRawTransaction", "nonce too low");

      auto r = kind == Kind::kPlain ? SendPlain(*server) : SendData(*server);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err.Message(), "nonce too low");
      // A stored nonce is never given to a new transaction.
      const uint64_t nonce = entryBefore ? 8 : 7;
      // The plain send hands back what it signed; the builder returns nothing.
      if (kind == Kind::kPlain) {
        // This path returns the signed transaction and the error together, so the caller can still
        // name the transaction that was refused.
        ASSERT_TRUE(r.value);
        EXPECT_EQ(r.value->nonce, nonce);
      } else {
        EXPECT_FALSE(r.value);
      }
      const std::string& description = kind == Kind::kPlain ? kPlainDescription : kDataDescription;
      std::vector<std::string> lines = {description + " tx sending"};
      if (entryBefore) {
        // A refused repeat is logged and does not stop the new transaction.
        lines.push_back("stored transaction " + SomeTransaction(7).Hash().Hex() +
                        " with nonce 7 sent again to the node: nonce too low");
      }
      lines.push_back(description + " error sending tx: nonce too low");
      EXPECT_EQ(log.Lines(), lines);
      // The nonce query had raised the counter from 0 to this nonce; the refusal left out the step
      // to the next one.
      EXPECT_EQ(nonceCounter.load(), nonce);  // not advanced
      EXPECT_EQ(disk.Raw(), before);          // byte for byte, time stamps included

      // The next send asks again and reuses the nonce.
      node.Fail("eth_sendRawTransaction", "");
      auto again = kind == Kind::kPlain ? SendPlain(*server) : SendData(*server);
      ASSERT_TRUE(again.ok()) << again.err.Message();
      EXPECT_EQ(again.value->nonce, nonce);
      EXPECT_EQ(nonceCounter.load(), nonce + 1);
      auto entries = disk.store->ListTransactions().value();
      // The entry of nonce 3, the new one and, where it was saved, the old entry of nonce 7.
      ASSERT_EQ(entries.size(), entryBefore ? 3u : 2u);
      EXPECT_EQ(entries.back().Hash(), again.value->Hash());
    }
  }
}

// A send whose answer never comes (the connection drops after the node read
// the request) may have put the transaction on the network: its record must
// stay, so that maintenance finds it, while the nonce is asked again.
TEST_F(SendTest, SendWithoutAnAnswerKeepsTheRecord) {
  for (Kind kind : {Kind::kPlain, Kind::kData}) {
    SCOPED_TRACE(kind == Kind::kPlain ? "plain" : "data");
    FakeNode node;
    DiskStore disk;
    auto server = testing::NewServerFor(node.Url(), disk.store);
    SetNonceCounter(0);
    LogCapture log;
    eth::Hash received;
    // The handler works out the hash from the raw bytes, as a transaction's hash is the Keccak-256
    // of its signed encoding. The test thus knows what the node got even though no reply is sent.
    node.Server().On("eth_sendRawTransaction", [&](const boost::json::array& params) {
      auto raw = eth::DecodeHex(params.at(0).as_string()).value();
      received = eth::Keccak256(eth::BytesView(raw));
      return rpc::testing::Reply::Close();
    });

    auto r = kind == Kind::kPlain ? SendPlain(*server) : SendData(*server);
    ASSERT_FALSE(r.ok());
    // What separates this from a refusal: the error came from the connection and not from the
    // node, so AfterFailedSend keeps the record.
    EXPECT_FALSE(r.err.IsAnswer());
    const std::string& description = kind == Kind::kPlain ? kPlainDescription : kDataDescription;
    // Looks for this one line only, since the line before it carries the client's own wording of
    // the lost connection.
    EXPECT_THAT(log.Lines(),
                Contains(description +
                         " tx may have reached the node; it stays recorded: " + received.Hex()));
    EXPECT_EQ(nonceCounter.load(), 7u);  // not advanced: the next send asks the node
    auto entries = disk.store->ListTransactions().value();
    ASSERT_EQ(entries.size(), 1u);
    // The record must be of the very transaction the node read, or maintenance would send another
    // one under the same nonce.
    EXPECT_EQ(entries[0].Hash(), received);
  }
}

// Copies the database while the node is handling the request. A record written only after the
// send, or not yet on disk, would be missing from the copy.
TEST_F(SendTest, TransactionIsOnDiskBeforeTheNodeSeesIt) {
  for (Kind kind : {Kind::kPlain, Kind::kData}) {
    SCOPED_TRACE(kind == Kind::kPlain ? "plain" : "data");
    FakeNode node;
    DiskStore disk;
    auto server = testing::NewServerFor(node.Url(), disk.store);
    SetNonceCounter(0);
    std::vector<eth::Hash> onDiskAtSend;
    eth::Hash sentHash;
    // The moment the node receives the transaction, before the send returns:
    // what would a restart after a crash right now find?
    node.Server().On("eth_sendRawTransaction", [&](const boost::json::array& params) {
      auto raw = eth::DecodeHex(params.at(0).as_string()).value();
      sentHash = eth::Keccak256(eth::BytesView(raw));
      // The sender is waiting for this reply, so it writes nothing to the store while the
      // directory is being copied.
      for (const auto& entry : disk.AfterCrash()) onDiskAtSend.push_back(entry.Hash());
      return rpc::testing::Reply::Result(boost::json::value(sentHash.Hex()));
    });
    auto r = kind == Kind::kPlain ? SendPlain(*server) : SendData(*server);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    EXPECT_EQ(r.value->Hash(), sentHash);
    EXPECT_THAT(onDiskAtSend, ElementsAre(sentHash));
    // Recorded once, before the send: no second write after it.
    auto entries = disk.store->ListTransactions().value();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Hash(), sentHash);
    // 100 is the time on the store's clock when the signed transaction was recorded.
    EXPECT_EQ(entries[0].Timestamp, 100);
  }
}

// In the plain send a failed record returns before the client is called. In the data send the
// record is made inside the signer, so its failure fails the signing and the binding has nothing
// to send.
TEST_F(SendTest, StoreRefusalSendsNothing) {
  for (Kind kind : {Kind::kPlain, Kind::kData}) {
    SCOPED_TRACE(kind == Kind::kPlain ? "plain" : "data");
    FakeNode node;
    auto store = std::make_shared<MemoryStore>();
    auto server = testing::NewServerFor(node.Url(), store);
    SetNonceCounter(0);
    LogCapture log;
    store->RefuseSaves("IO error: disk full");

    auto r = kind == Kind::kPlain ? SendPlain(*server) : SendData(*server);
    // The data send returns the store's own error, kept in rec.storeErr, and not what the binding
    // makes of a failed signer, so both paths give the same text.
    EXPECT_EQ(r.err.Message(), "IO error: disk full");
    // Unlike after a refusal by the node, even the plain send hands back no transaction here, as
    // none was sent.
    EXPECT_FALSE(r.value);
    EXPECT_TRUE(node.Sent().empty());
    auto methods = node.Methods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "eth_sendRawTransaction"), 0);
    // The nonce query took the counter from 0 to 7 before the record failed, and a failed send
    // does not go past it.
    EXPECT_EQ(nonceCounter.load(), 7u);
    const std::string& description = kind == Kind::kPlain ? kPlainDescription : kDataDescription;
    EXPECT_THAT(log.Lines(), ElementsAre(description + " tx sending",
                                         description + " error saving tx: IO error: disk full"));

    // Once the store takes writes again, the same nonce goes out.
    store->RefuseSaves("");
    auto again = kind == Kind::kPlain ? SendPlain(*server) : SendData(*server);
    ASSERT_TRUE(again.ok()) << again.err.Message();
    EXPECT_EQ(again.value->nonce, 7u);
    EXPECT_THAT(store->Entries(), ElementsAre(*again.value));
  }
}

// The builder ignores the options' signer, so nothing is recorded during the build. The server
// sees that the returned hash is not the recorded one and saves the transaction afterwards.
TEST_F(SendTest, BuilderThatSignsByItselfIsRecordedAfterTheSend) {
  auto server = Server();
  eth::Transaction own;
  auto r = testing::RelayServerTestPeer(*server).SendDataTransaction(
      kDataDescription, [&](bind::TransactOptions opts) {
        eth::Transaction tx;
        // The nonce still has to come from the options: the server counts on by one from the
        // number it gave out.
        tx.nonce = eth::ToUint64(*opts.Nonce).value();
        tx.gasPrice = 1;
        tx.gas = 21000;
        tx.to = kOwner;
        own = eth::SignHomestead(tx, testing::FakeRelayKey()).value();
        return base::Result<eth::Transaction>(own);
      });
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(*r.value, own);
  EXPECT_THAT(store_->Entries(), ElementsAre(own));
  // A transaction returned by the builder counts as sent, so the counter moves from 7 to 8.
  EXPECT_EQ(nonceCounter.load(), 8u);
}

TEST_F(SendTest, FailedNonceQuerySendsNothing) {
  for (Kind kind : {Kind::kPlain, Kind::kData}) {
    SCOPED_TRACE(kind == Kind::kPlain ? "plain" : "data");
    FakeNode node;
    auto server = testing::NewServerFor(node.Url(), store_);
    // A value other than 0 and 7, so that both a reset and a step to the node's nonce would be
    // noticed.
    SetNonceCounter(4);
    LogCapture log;
    node.Fail("eth_getTransactionCount", "connection refused");
    // Shows that the builder is not even called when there is no nonce to give it.
    bool built = false;
    auto r =
        kind == Kind::kPlain
            ? SendPlain(*server)
            : testing::RelayServerTestPeer(*server).SendDataTransaction(
                  kDataDescription, [&](auto opts) {
                    built = true;
                    return testing::RelayServerTestPeer(*server).Hub().RegisterRelay(opts, 10, "u");
                  });
    EXPECT_EQ(r.err.Message(), "connection refused");
    EXPECT_FALSE(r.value);
    EXPECT_FALSE(built);
    const std::string& description = kind == Kind::kPlain ? kPlainDescription : kDataDescription;
    // The bare "connection refused" is logged by the nonce query itself; the line after it is the
    // send's own.
    EXPECT_THAT(log.Lines(), ElementsAre(description + " tx sending", "connection refused",
                                         description + " error polling nonce: connection refused"));
    EXPECT_THAT(node.Methods(), ElementsAre("eth_getTransactionCount"));
    EXPECT_EQ(nonceCounter.load(), 4u);
  }
  EXPECT_TRUE(store_->Saved().empty());
}

TEST_F(SendTest, PlainSendWithoutChainIdOrSignatureSendsNothing) {
  // An empty `wantLog` stands for a failed signature: its wording is not fixed here, but the log
  // must repeat the returned error.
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
    // True for a text that is not empty. Otherwise both requests have to fail, because the network
    // id would step in for a chain id the node declines.
    if (*c.netVersion) {
      node.SetNetVersion(c.netVersion);
      node.SetChainId(eth::FromDecimal(c.netVersion).value());
    } else {
      node.Fail("eth_chainId", "no such method");
      node.Fail("net_version", "no such method");
    }
    auto r = SendPlain(*server);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.value);
    auto lines = log.Lines();
    // Stops the test here if lines are missing, since the checks below index into the list.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], kPlainDescription + " tx sending");
    if (c.wantLog.empty()) {
      EXPECT_THAT(lines, ElementsAre(lines[0],
                                     kPlainDescription + " error signing tx: " + r.err.Message()));
    } else {
      EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
                  ElementsAreArray(c.wantLog));
    }
    EXPECT_THAT(node.Methods(),
                ElementsAre("eth_getTransactionCount", "eth_chainId", "net_version"));
    // The nonce was fetched before the chain id, so the counter is at 7 although nothing was
    // signed.
    EXPECT_EQ(nonceCounter.load(), 7u);
  }
  EXPECT_TRUE(store_->Saved().empty());
}

// Both sends use the same server, because each server keeps the chain id for itself once it has
// it.
TEST_F(SendTest, ChainIdIsAskedOnceAcrossSends) {
  auto server = Server();
  ASSERT_TRUE(SendPlain(*server).ok());
  ASSERT_TRUE(SendPlain(*server).ok());
  auto methods = node_.Methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "eth_chainId"), 1);
}

// A builder can fail by returning an error or by throwing. Neither builder here signs anything, so
// there is no record to undo, and the counter must stay at the nonce that was handed out.
TEST_F(SendTest, BuilderErrorAndExceptionLeaveTheCounterAndReleaseTheLock) {
  auto server = Server();
  auto refused = testing::RelayServerTestPeer(*server).SendDataTransaction(
      kDataDescription, [](bind::TransactOptions) {
        return base::Result<eth::Transaction>(base::Error("not authorized to sign this account"));
      });
  EXPECT_EQ(refused.err.Message(), "not authorized to sign this account");
  EXPECT_FALSE(refused.value);
  EXPECT_EQ(log_.Lines().back(),
            kDataDescription + " error sending tx: not authorized to sign this account");

  EXPECT_THROW((void)testing::RelayServerTestPeer(*server).SendDataTransaction(
                   kDataDescription,
                   [](bind::TransactOptions) -> base::Result<eth::Transaction> {
                     throw std::runtime_error("builder broke");
                   }),
               std::runtime_error);
  // Tried rather than waited for, so that a lock left behind fails the test with a message. It is
  // released at once because the next send takes it.
  ASSERT_TRUE(nonceLock.try_lock()) << "the nonce lock is still held";
  nonceLock.unlock();
  // Raised to 7 by the nonce query, and advanced by neither of the two failures.
  EXPECT_EQ(nonceCounter.load(), 7u);
  EXPECT_TRUE(store_->Saved().empty());
  EXPECT_TRUE(node_.Sent().empty());

  // Later sends are not disturbed.
  auto r = SendData(*server);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.value->nonce, 7u);
}

// ---- nodes that take only replay-protected transactions ---------------------

constexpr const char* kUnprotectedRefusal =
    "only replay-protected (EIP-155) transactions allowed over RPC";

// Refuses every transaction signed without chain id with `refusal` (by
// default as Geth does); the others are refused with `otherRefusal` when
// set, else taken.
void RefuseUnprotected(FakeNode& node, std::vector<eth::Transaction>& taken,
                       std::vector<eth::Transaction>& refused, std::string otherRefusal = "",
                       std::string refusal = kUnprotectedRefusal) {
  // The two lists are captured by reference and must still exist when the last request arrives.
  // The texts are copied, since the parameters are gone once this function returns.
  node.Server().On("eth_sendRawTransaction",
                   [&taken, &refused, otherRefusal, refusal](const boost::json::array& params) {
                     auto raw = eth::DecodeHex(params.at(0).as_string()).value();
                     eth::Transaction tx = eth::DecodeTransaction(raw).value();
                     // 27 or 28 means signed without a chain id. With one, v is at least 37, which
                     // is the smaller value for chain id 1.
                     if (tx.v == 27 || tx.v == 28) {
                       refused.push_back(tx);
                       // Sent as a JSON-RPC error, so the server sees an answer from the node and
                       // may undo its record.
                       return rpc::testing::Reply::Error(-32000, refusal);
                     }
                     if (!otherRefusal.empty())
                       return rpc::testing::Reply::Error(-32000, otherRefusal);
                     taken.push_back(tx);
                     return rpc::testing::Reply::Result(boost::json::value(tx.Hash().Hex()));
                   });
}

TEST_F(SendTest, RefusedUnprotectedDataTransactionIsSentAgainWithChainId) {
  DiskStore disk;
  auto server = testing::NewServerFor(node_.Url(), disk.store);
  std::vector<eth::Transaction> taken, refused;
  RefuseUnprotected(node_, taken, refused);
  auto r = SendData(*server);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  ASSERT_TRUE(r.value);
  const eth::Transaction& tx = *r.value;

  // One refused and one accepted: the transaction is signed again once and not tried over and
  // over. With chain id 1337, v is 35 + 2674 = 2709, or 2710.
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_THAT(taken, ElementsAre(tx));
  // The same transaction, signed with the chain id 1337 of the node.
  EXPECT_TRUE(tx.v == 35 + 2 * 1337 || tx.v == 36 + 2 * 1337) << tx.v;
  EXPECT_EQ(eth::RecoverSender(tx).value(), server->Address());
  // These two fields have the same type, so one loop over member pointers covers them; the others
  // are compared one by one.
  for (auto field : {&eth::Transaction::nonce, &eth::Transaction::gas}) {
    EXPECT_EQ(tx.*field, refused[0].*field);
  }
  EXPECT_EQ(tx.nonce, 7u);
  EXPECT_EQ(tx.gasPrice, refused[0].gasPrice);
  EXPECT_EQ(tx.to, refused[0].to);
  EXPECT_EQ(tx.value, refused[0].value);
  EXPECT_EQ(tx.data, refused[0].data);
  auto parsed = testutil::RunNodeOracle("server/src/librelay/relay_server/testing/relay_oracle.js",
                                        {{"parse", {eth::Hex(tx.EncodeRlp())}}});
  ASSERT_TRUE(parsed.ok()) << parsed.err.Message();
  EXPECT_EQ(parsed.value().at("parsed").at(0).at("chainId").as_string(), "1337");

  // Only the transaction on the network is in the store; the counter moved
  // once.
  auto entries = disk.store->ListTransactions().value();
  // The second record replaced the first, since both have nonce 7. An entry left from the refused
  // one would be sent again by maintenance.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Hash(), tx.Hash());
  EXPECT_EQ(nonceCounter.load(), 8u);
  // The first refusal is not logged as an error, because the send as a whole succeeds.
  EXPECT_THAT(log_.Lines(),
              ElementsAre(kDataDescription + " tx sending",
                          kDataDescription +
                              " node refuses transactions without chain id; sending it signed "
                              "with chain id 1337",
                          kDataDescription + " tx sent: " + tx.Hash().Hex() + " (7)"));
}

TEST_F(SendTest, OnlyARefusalCarryingTheReplayProtectionPhraseIsSentAgainWithChainId) {
  // Providers wrap a node's message in their own words: the phrase anywhere
  // in the refusal is the node's "only replay-protected", anything else is a
  // refusal of the transaction itself.
  const std::string phrase = kUnprotectedRefusal;
  // `sentAgain` tells whether the refusal must lead to a second send signed with the chain id.
  struct Case {
    std::string refusal;
    bool sentAgain;
  };
  const Case cases[] = {
      {phrase, true},
      {"rpc error: " + phrase, true},
      {phrase + " (code -32000, see https://provider.example/errors)", true},
      {"[gateway 7] " + phrase + "; retry with a chain id", true},
      {"transaction underpriced", false},
      {"invalid sender", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    FakeNode node;
    DiskStore disk;
    auto server = testing::NewServerFor(node.Url(), disk.store);
    SetNonceCounter(0);
    std::vector<eth::Transaction> taken, refused;
    RefuseUnprotected(node, taken, refused, "", c.refusal);
    LogCapture log;
    auto r = SendData(*server);
    // Holds for each case: the first attempt is signed without a chain id and gets the case's
    // refusal once.
    ASSERT_EQ(refused.size(), 1u);
    if (c.sentAgain) {
      ASSERT_TRUE(r.ok()) << r.err.Message();
      ASSERT_TRUE(r.value);
      ASSERT_EQ(taken.size(), 1u);  // exactly one send signed with the chain id
      EXPECT_TRUE(taken[0].v == 35 + 2 * 1337 || taken[0].v == 36 + 2 * 1337) << taken[0].v;
      EXPECT_EQ(taken[0].Hash(), r.value->Hash());
      EXPECT_EQ(nonceCounter.load(), 8u);
    } else {
      // A refusal for another reason reaches the caller word for word.
      EXPECT_EQ(r.err.Message(), c.refusal);
      EXPECT_FALSE(r.value);
      EXPECT_TRUE(taken.empty());
      // The record made before the refused send has been undone.
      EXPECT_TRUE(disk.store->ListTransactions().value().empty());
      EXPECT_EQ(nonceCounter.load(), 7u);
    }
  }
}

// The second attempt can fail at the node or before it is signed. In both cases the records of the
// whole send must go, not just the last one.
TEST_F(SendTest, ChainIdFallbackThatFailsTooLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::string otherRefusal;  // the node's answer to the signed-with-chain-id one
    bool noChainId;            // net_version fails
    std::string wantErr;
    std::string wantLastLog;
  };
  const Case cases[] = {
      {"refused again", "insufficient funds for gas * price + value", false,
       "insufficient funds for gas * price + value",
       " error sending tx: insufficient funds for gas * price + value"},
      {"no chain id", "", true, "no such method", " error getting chain id: no such method"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node;
    DiskStore disk;
    // Nonce 7 is taken by this entry, so the new transaction gets 8. The entry is itself signed
    // without a chain id, so its repeat is refused too and lands in `refused`; the test therefore
    // looks at `taken` alone.
    ASSERT_FALSE(disk.store->SaveTransaction(SomeTransaction(7)));
    const auto before = disk.Raw();
    auto server = testing::NewServerFor(node.Url(), disk.store);
    SetNonceCounter(0);
    std::vector<eth::Transaction> taken, refused;
    RefuseUnprotected(node, taken, refused, c.otherRefusal);
    if (c.noChainId) {
      // Both requests must fail: with net_version working, the network id would be used in place
      // of the declined chain id.
      node.Fail("eth_chainId", "no such method");
      node.Fail("net_version", "no such method");
    }
    LogCapture log;
    auto r = SendData(*server);
    EXPECT_EQ(r.err.Message(), c.wantErr);
    EXPECT_FALSE(r.value);
    EXPECT_TRUE(taken.empty());
    // Works because Record keeps the earlier entry from its first call only. Had the second call
    // overwritten it, the undo would bring back the refused first transaction.
    EXPECT_EQ(disk.Raw(), before);
    EXPECT_EQ(nonceCounter.load(), 8u);  // past the stored 7, not advanced
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines().back(), kDataDescription + c.wantLastLog);
  }
}

TEST_F(SendTest, SyncNonceBringsTheCounterUpToTheNode) {
  auto server = Server();
  node_.SetPendingNonce(12);
  ASSERT_FALSE(server->SyncNonce());
  EXPECT_EQ(nonceCounter.load(), 12u);
  // Never down outside developer mode.
  node_.SetPendingNonce(5);
  // Succeeds without effect: the node's 5 is below the counter's 12, and going down would give
  // used nonces out again.
  ASSERT_FALSE(server->SyncNonce());
  EXPECT_EQ(nonceCounter.load(), 12u);

  node_.Fail("eth_getTransactionCount", "connection refused");
  base::Error err = server->SyncNonce();
  EXPECT_EQ(err.Message(), "connection refused");
  EXPECT_EQ(nonceCounter.load(), 12u);
  // The whole log of the test, so the two successful calls wrote nothing.
  EXPECT_THAT(log_.Lines(), ElementsAre("connection refused"));
  EXPECT_TRUE(node_.Sent().empty());
  EXPECT_TRUE(store_->Saved().empty());
}

// The readiness task's SyncNonce must not hold a send a round trip behind its
// own nonce query; its answer, asked before a send whose own query was
// answered meanwhile, must not take the counter back (developer mode follows
// the node downwards, so an answer taken would show); and a send whose query
// failed took no answer, so SyncNonce's still counts.
TEST_F(SendTest, SyncNonceAsksOutsideTheLockAndDropsAnAnswerThatASendOutdated) {
  // In developer mode even a lower answer is taken, so a late 7 that was wrongly accepted would
  // show in the counter.
  auto server = Server(/*devMode=*/true);
  // The handler answers on the node's side while the test's thread changes these values, hence the
  // atomics.
  std::atomic<int> queries{0};
  std::atomic<int> late{1};     // the query answered only after a while
  std::atomic<int> failing{0};  // the query answered with an error
  std::atomic<uint64_t> answer{7};
  node_.Server().On(
      "eth_getTransactionCount", [&](const boost::json::array&) -> rpc::testing::Reply {
        // The order matters: the test changes `answer` as soon as it sees the query counted, so a
        // read after the count could pick up the new value.
        const uint64_t value = answer.load();  // read before the query is seen
        const int n = ++queries;
        // Queries are told apart by their running number, which `failing` and `late` refer to.
        if (n == failing.load()) return rpc::testing::Reply::Error(-32000, "busy");
        auto reply = rpc::testing::Reply::Result(boost::json::value(eth::ToQuantity(value)));
        if (n == late.load()) {
          return std::move(reply).After(std::chrono::milliseconds(1500));
        }
        return reply;
      });
  // SyncNonce's question is answered late; a send goes through meanwhile.
  std::atomic<bool> synced{false};
  base::Error syncErr;
  std::thread sync([&] {
    syncErr = server->SyncNonce();
    synced = true;
  });
  while (queries.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // SyncNonce's query has already read 7 and is still waiting for its reply; the send's query gets
  // 8.
  answer = 8;
  auto sent = SendPlain(*server);
  ASSERT_TRUE(sent.ok()) << sent.err.Message();
  EXPECT_EQ(sent.value->nonce, 8u);
  // The send has to finish within the 1.5 seconds for which SyncNonce's reply is held back. If
  // SyncNonce asked while holding the lock, it would already be done here.
  EXPECT_FALSE(synced.load()) << "the send waited for SyncNonce's answer";
  sync.join();
  EXPECT_FALSE(syncErr);
  // The send used 8 and advanced the counter to 9. Taking the late 7 would have moved it back
  // below a nonce already used.
  EXPECT_EQ(nonceCounter.load(), 9u);

  // With no send in between, the node's answer is taken (downwards too).
  answer = 5;
  ASSERT_FALSE(server->SyncNonce());
  EXPECT_EQ(nonceCounter.load(), 5u);

  // A send whose nonce query fails meanwhile leaves SyncNonce's answer valid.
  late = queries.load() + 1;
  // SyncNonce must make the next query and the send the one after it. The loop below ensures this
  // by starting the send only once the late query has arrived.
  failing = queries.load() + 2;
  answer = 6;
  std::thread again([&] { syncErr = server->SyncNonce(); });
  while (queries.load() < late.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto failed = SendPlain(*server);
  EXPECT_FALSE(failed.ok());
  // `syncErr` is written by the other thread, so it may be read only after the join.
  again.join();
  EXPECT_FALSE(syncErr);
  // The failed send took no answer and used no nonce, so SyncNonce's 6 is still the newest and
  // replaces the 5.
  EXPECT_EQ(nonceCounter.load(), 6u);
  ASSERT_EQ(node_.Sent().size(), 1u);
}

// ---- awaitTransactionMined -------------------------------------------------

boost::json::value ReceiptJson(const eth::Hash& hash, uint64_t status) {
  // Shaped as the reply of a node for a transaction that creates no contract. `status` is 1 for
  // success and 0 for failure; gasUsed is 21000, the limit that SomeTransaction sets.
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

// Counts requests and not answers, so polls that got an error or no receipt are included.
size_t ReceiptQueries(const FakeNode& node) {
  auto methods = node.Methods();
  return std::count(methods.begin(), methods.end(), "eth_getTransactionReceipt");
}

// Runs in real time with the server's own pause, so it takes about two seconds.
TEST_F(SendTest, AwaitFindsAReceiptThatAppearsAfterTwoSeconds) {
  auto server = Server();
  const eth::Transaction tx = SomeTransaction();
  const auto start = std::chrono::steady_clock::now();
  node_.Server().On("eth_getTransactionReceipt", [&](const boost::json::array& params) {
    EXPECT_EQ(params.at(0).as_string(), tx.Hash().Hex());
    // A null result is how a node says that it has no receipt yet; the client turns it into an
    // error, and the wait goes on.
    if (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
      return rpc::testing::Reply::Result(nullptr);
    }
    return rpc::testing::Reply::Result(ReceiptJson(tx.Hash(), 1));
  });
  EXPECT_FALSE(testing::RelayServerTestPeer(*server).AwaitTransactionMined(tx));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  size_t queries = ReceiptQueries(node_);
  // Queries come about every 0.5 seconds. The fourth falls close to the two-second mark and may
  // find the receipt; if it comes just too early, the fifth does.
  EXPECT_TRUE(queries == 4 || queries == 5) << queries;
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SendTest, AwaitCountsOnlyTheLastAnswer) {
  // The stepping clock moves on when something sleeps on it, so waits of up to a minute pass
  // without real delay.
  auto clock = std::make_shared<SteppingClock>();
  auto server = Server(clock);
  const eth::Transaction tx = SomeTransaction();
  int query = 0;
  std::vector<int64_t> queriedAtMs;
  node_.Server().On("eth_getTransactionReceipt", [&](const boost::json::array&) {
    ++query;
    queriedAtMs.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->Elapsed()).count());
    // Two errors and two missing receipts come before the good answer. Neither kind may end the
    // wait or leave a line in the log.
    if (query <= 2) return rpc::testing::Reply::Error(-32000, "header not found");
    if (query <= 4) return rpc::testing::Reply::Result(nullptr);
    return rpc::testing::Reply::Result(ReceiptJson(tx.Hash(), 1));
  });
  EXPECT_FALSE(testing::RelayServerTestPeer(*server).AwaitTransactionMined(tx, clock->Sleeper()));
  // The first query comes after one pause, and every one after another.
  EXPECT_THAT(queriedAtMs, ElementsAre(500, 1000, 1500, 2000, 2500));
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SendTest, AwaitReportsAFailedTransaction) {
  auto clock = std::make_shared<SteppingClock>();
  auto server = Server(clock);
  const eth::Transaction tx = SomeTransaction();
  node_.Server().On("eth_getTransactionReceipt", [&](const boost::json::array&) {
    return rpc::testing::Reply::Result(ReceiptJson(tx.Hash(), 0));
  });
  base::Error err =
      testing::RelayServerTestPeer(*server).AwaitTransactionMined(tx, clock->Sleeper());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr(tx.Hash().Hex()));
  EXPECT_THAT(err.Message(), HasSubstr("failed"));
  EXPECT_THAT(log_.Lines(), ElementsAre("tx failed: tx receipt status 0"));
  // A receipt with status 0 is a final answer, so there is no second query.
  EXPECT_EQ(ReceiptQueries(node_), 1u);
}

TEST_F(SendTest, AwaitGivesUpAfterSixtySeconds) {
  auto clock = std::make_shared<SteppingClock>();
  auto server = Server(clock);
  node_.Server().On("eth_getTransactionReceipt",
                    [](const boost::json::array&) { return rpc::testing::Reply::Result(nullptr); });
  base::Error err = testing::RelayServerTestPeer(*server).AwaitTransactionMined(SomeTransaction(),
                                                                                clock->Sleeper());
  // The text of the last answer, not a message about the time limit.
  EXPECT_EQ(err.Message(), "not found");
  EXPECT_THAT(log_.Lines(), ElementsAre("Could not get tx receipt not found"));
  // The limit is tested before each pause: the last query starts at 60 s.
  EXPECT_EQ(ReceiptQueries(node_), 120u);
  // At 59.5 seconds the limit is not reached, so there is one more pause and query 120 is asked at
  // 60. The next test of the limit finds 60 < 60 false and the loop ends: 60 s / 0.5 s = 120
  // queries.
  EXPECT_EQ(clock->Elapsed(), std::chrono::seconds(60));
}

// The 60 s are measured on the steady clock: the wall clock stepped an hour
// forward or two minutes back during the wait neither cuts it short nor
// stretches it.
TEST_F(SendTest, AwaitIsNotMovedByAWallClockStep) {
  for (const auto step : {std::chrono::seconds(3600), std::chrono::seconds(-120)}) {
    SCOPED_TRACE(step.count());
    FakeNode node;
    auto clock = std::make_shared<SteppingClock>();
    ServerOptions o;
    o.clock = clock;
    auto server = testing::NewServerFor(node.Url(), store_, o);
    int queries = 0;
    node.Server().On("eth_getTransactionReceipt", [&](const boost::json::array&) {
      // The tenth query comes five seconds into the wait, so the step falls well inside it.
      if (++queries == 10) clock->Step(step);
      return rpc::testing::Reply::Result(nullptr);
    });
    // No sleep function is passed, so this goes through the overload that sleeps on the server's
    // clock, here the stepping one.
    EXPECT_EQ(
        testing::RelayServerTestPeer(*server).AwaitTransactionMined(SomeTransaction()).Message(),
        "not found");
    EXPECT_EQ(queries, 120);
    // Elapsed includes the step, which shows that it did happen: 60 + 3600 = 3660 seconds in one
    // case and 60 - 120 = -60 in the other, with 120 queries in both.
    EXPECT_EQ(clock->Elapsed(), std::chrono::seconds(60) + step);
  }
}

}  // namespace
}  // namespace relay
