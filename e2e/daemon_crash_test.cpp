// The daemon killed with SIGKILL at random moments while 64 clients post
// relay requests at once, round after round on a development chain of its
// own that mines a block a second (so that transactions wait in the node's
// pool at the kill). After each kill, and before the restart on the same
// work directory:
//   - every transaction whose reply reached a client is in the pending
//     store or mined, and every transaction of the relay that waits in the
//     node's pool (replied or not) is in the store;
//   - no two replies carry the same nonce, and no stored entry lies above
//     the node's pending nonce (a gap the relay's later transactions would
//     wait behind for good);
// and after each restart the relay becomes ready again. At the end every
// replied transaction is mined and nothing of the relay is left pending.
//
// QUENVAR_CRASH_SEED=<n> repeats a run's kill moments.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>

#include "base/testing/node_oracle.h"
#include "base/testing/temp_dir.h"
#include "e2e/chain_driver.h"
#include "e2e/daemon_process.h"
#include "e2e/testing/relay_daemon.h"
#include "eth/address.h"
#include "eth/bigint.h"
#include "librelay/txstore/leveldb_store/leveldb_store.h"
#include "rpc/client.h"

namespace e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr int kRounds = 6;
constexpr int kBurst = 64;

using testing::Drive;
using testing::Field;

json::value Routes(json::object command) {
  return Drive("e2e/routes_driver.js", std::move(command));
}
json::value Crash(json::object command) {
  return Drive("e2e/crash_driver.js", std::move(command));
}

uint64_t Decimal(const json::value& v) {
  return std::stoull(std::string(v.as_string()));
}

class DaemonCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = OwnChain::Start(chainDir_.Path(), /*blockTime=*/"1");
    ASSERT_TRUE(started.ok()) << started.err.Message();
    chain_ = std::move(started.value());
    info_ = chain_->Info();
    port_ = FreePort();
    url_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  void TearDown() override {
    daemon_.reset();
    chain_.reset();  // stops the chain
  }

  // Starts the daemon on the work directory (again), up to its listener.
  // The relay asks a tenth of the node's suggestion and the bursts offer ten
  // times what it asks, so the relayed calls pay what the node suggests and
  // its suggestion, which follows the last blocks' prices, stays put. With
  // the default percentage each round paid ten times the last one's price,
  // and by the sixth the requests offered more than the hub's 10,000 gwei
  // limit and were refused by canRelay.
  void Start() {
    DaemonOptions options = testing::RelayDaemonOptions(work_.Path(), Field(info_, "rpcUrl"),
                                                        Field(info_, "hub"), port_, url_);
    options.args.push_back("-GasPricePercent=-90");
    daemon_ = std::make_unique<Daemon>(std::move(options));
    ASSERT_TRUE(testing::Started(*daemon_));
  }

  // Generous: a loaded machine (a sanitizer build beside other tests) makes
  // each of the readiness task's node calls slow.
  void WaitReady(const std::string& phase) {
    json::value ready = Routes({{"op", "waitReady"}, {"url", url_}, {"timeoutMs", 120000}});
    if (!(ready.is_object() && ready.as_object().contains("Ready"))) {
      (void)daemon_->WaitForLine("\x01 read what the daemon has logged so far",
                                 std::chrono::milliseconds(200));
      const std::string& log = daemon_->Stderr();
      FAIL() << phase << "\n...\n" << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
    }
  }

  // The relay pays every relayed call's gas, at prices that the bursts
  // themselves drive up; before each restart it gets its funding back, so
  // that readiness never waits for funding.
  void TopUpRelay() {
    auto node = rpc::Client::Dial(Field(info_, "rpcUrl"));
    ASSERT_TRUE(node.ok()) << node.err.Message();
    auto set = node.value()->Call("anvil_setBalance",
                                  {relay_, eth::ToQuantity(eth::BigInt("100000000000000000000"))});
    ASSERT_TRUE(set.ok()) << set.err.Message();
  }

  // The pending store as a restart would find it (the daemon is dead): hash
  // to nonce of every entry.
  std::map<std::string, uint64_t> StoreEntries() {
    std::map<std::string, uint64_t> out;
    auto store = txstore::NewLevelDbTxStore(work_.Path() + "/db", nullptr);
    EXPECT_TRUE(store.ok()) << store.err.Message();
    if (!store.ok()) return out;
    auto list = store.value()->ListTransactions();
    EXPECT_TRUE(list.ok()) << list.err.Message();
    if (list.ok()) {
      for (const auto& e : list.value()) out[e.Hash().Hex()] = e.nonce;
    }
    EXPECT_FALSE(store.value()->Close());
    return out;
  }

  testutil::TempDir chainDir_{"quenvar-crash-chain"};
  testutil::TempDir work_{"quenvar-crash-relay"};
  std::unique_ptr<OwnChain> chain_;
  json::object info_;
  int port_ = 0;
  std::string url_;
  std::unique_ptr<Daemon> daemon_;
  std::string relay_;
};

TEST_F(DaemonCrash, KilledDuringBurstsLosesNoRepliedTransaction) {
  unsigned seed = std::random_device{}();
  if (const char* s = std::getenv("QUENVAR_CRASH_SEED")) seed = std::stoul(s);
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("QUENVAR_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  // From before the first post to after a burst of 64 is usually over.
  std::uniform_int_distribution<int> killAfterMs(0, 900);

  ASSERT_NO_FATAL_FAILURE(Start());
  json::value addr = json::parse(Field(
      Routes({{"op", "http"}, {"url", url_}, {"method", "GET"}, {"path", "/getaddr"}}), "body"));
  relay_ = Field(addr, "RelayServerAddress");
  Routes({{"op", "stake"},
          {"info", info_},
          {"ownerKey", info_.at("relayOwner").at("privateKey")},
          {"relay", relay_}});
  ASSERT_NO_FATAL_FAILURE(WaitReady("first start"));

  std::map<std::string, uint64_t> replied;  // hash -> nonce, over all rounds
  std::map<uint64_t, std::string> byNonce;
  size_t inStoreOnly = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const int delay = killAfterMs(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", kill after " + std::to_string(delay) +
                 " ms");
    json::value b = Crash({{"op", "burst"},
                           {"info", info_},
                           {"url", url_},
                           {"count", kBurst},
                           {"killPid", daemon_->Pid()},
                           {"killAfterMs", delay}});
    ASSERT_TRUE(b.is_object() && b.as_object().contains("replies")) << daemon_->Stderr();
    EXPECT_FALSE(daemon_->WaitExit(10s).has_value()) << "the daemon was not killed";
    daemon_->Stop();
    // Refusals by the engine are answers too, but none is expected of these
    // requests; what did not get through failed on the kill.
    EXPECT_TRUE(b.at("refused").as_object().empty()) << json::serialize(b.at("refused"));

    // The store first: the node keeps mining, the dead daemon's store does
    // not change.
    std::map<std::string, uint64_t> stored = StoreEntries();
    json::array hashes;
    for (const auto& r : b.at("replies").as_array()) {
      const std::string hash = Field(r, "hash");
      const uint64_t nonce = Decimal(r.at("nonce"));
      hashes.push_back(json::value(hash));
      EXPECT_TRUE(replied.emplace(hash, nonce).second) << "hash replied twice: " << hash;
      auto [it, fresh] = byNonce.emplace(nonce, hash);
      EXPECT_TRUE(fresh) << "nonce " << nonce << " replied for " << it->second << " and " << hash;
    }
    json::value state =
        Crash({{"op", "chainState"}, {"info", info_}, {"relay", relay_}, {"hashes", hashes}});
    ASSERT_TRUE(state.is_object() && state.as_object().contains("receipts"));
    for (const auto& h : hashes) {
      const std::string hash(h.as_string());
      const bool mined = !state.at("receipts").at(hash).is_null();
      if (!mined && stored.count(hash)) ++inStoreOnly;
      EXPECT_TRUE(mined || stored.count(hash))
          << "replied transaction " << hash << " (nonce " << replied[hash]
          << ") neither mined nor in the store";
    }
    // Whatever the relay handed to the node and is not mined yet, replied
    // or not, is in the store: it is re-sent from there if it gets stuck.
    for (const auto& tx : state.at("pool").as_array()) {
      EXPECT_TRUE(stored.count(Field(tx, "hash")))
          << "transaction " << Field(tx, "hash") << " (nonce " << Field(tx, "nonce")
          << ") waits in the node's pool but is not in the store";
    }
    const uint64_t pending = Decimal(state.at("pending"));
    for (const auto& [hash, nonce] : stored) {
      EXPECT_LE(nonce, pending) << "stored nonce " << nonce << " above the node's pending nonce";
    }
    std::printf(
        "round %d: kill after %d ms, %zu replies (%lld before the kill), failed %s, "
        "refused %s, repriced %lld, %zu stored, %zu in the pool, pending nonce %llu\n",
        round, delay, b.at("replies").as_array().size(),
        static_cast<long long>(b.at("killedAfterReplies").to_number<int64_t>()),
        json::serialize(b.at("failed")).c_str(), json::serialize(b.at("refused")).c_str(),
        static_cast<long long>(b.at("repriced").to_number<int64_t>()), stored.size(),
        state.at("pool").as_array().size(), static_cast<unsigned long long>(pending));

    ASSERT_NO_FATAL_FAILURE(TopUpRelay());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(WaitReady("after the restart of round " + std::to_string(round)));
  }
  EXPECT_GT(replied.size(), 0u) << "no request was ever relayed";
  std::printf("%zu replies in all, %zu of them found only in the store at a kill\n", replied.size(),
              inStoreOnly);

  // In the end every replied transaction is mined, and none of the relay's
  // waits in the pool behind a missing nonce.
  json::array all;
  for (const auto& [hash, nonce] : replied) all.push_back(json::value(hash));
  json::value end = Crash({{"op", "chainState"},
                           {"info", info_},
                           {"relay", relay_},
                           {"hashes", all},
                           {"waitMinedMs", 60000}});
  ASSERT_TRUE(end.is_object() && end.as_object().contains("receipts"));
  for (const auto& [hash, nonce] : replied) {
    const json::value& status = end.at("receipts").at(hash);
    EXPECT_FALSE(status.is_null()) << "never mined: " << hash << " (nonce " << nonce << ")";
    if (!status.is_null()) {
      EXPECT_EQ(status.to_number<int64_t>(), 1) << hash;
    }
  }
  EXPECT_EQ(Field(end, "latest"), Field(end, "pending")) << "the relay's transactions are stuck";
  EXPECT_TRUE(daemon_->Running());
}

}  // namespace
}  // namespace e2e
