// The relay's life on a development chain of this test's own (its clock is
// moved on and its mining held back, which the shared chain must not see):
// staked by an owner, registered, removed, unstaked, its balance returned;
// and a pending transaction re-sent, mined and confirmed away.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/testing/node_oracle.h"
#include "contract/keyed_transactor.h"
#include "eth/signer.h"
#include "librelay/narv_ethclient/narv_client.h"
#include "librelay/relay_hub_sol/relay_hub.h"
#include "librelay/relay_server/relay_server.h"
#include "librelay/relay_server/testing/engine_test_util.h"
#include "librelay/relay_server/testing/relay_server_test_peer.h"
#include "librelay/relay_server/testing/stepping_clock.h"
#include "librelay/relay_server/testing/test_params.h"
#include "librelay/txstore/leveldb_store/leveldb_store.h"
#include "rpc/client.h"
#include "utils/testing/log_capture.h"

namespace relay {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

const eth::BigInt kGwei = 1000000000;
const eth::BigInt kEther = kGwei * kGwei;
const std::string kNoRegistration = "Could not receive RelayAdded() events for our relay";

// One private chain for all tests of this file.
class LifeChain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/quenvar-life-chain-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = new std::string(tmpl);
    const std::string cmd = "node '" + testutil::SourceDir() + "/scripts/devchain' start '" +
                            *dir_ + "' >'" + *dir_ + "/start.log' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "could not start a chain; see " << *dir_;
  }
  static void TearDownTestSuite() {
    if (!dir_) return;
    const std::string cmd =
        "node '" + testutil::SourceDir() + "/scripts/devchain' stop '" + *dir_ + "' >/dev/null";
    if (std::system(cmd.c_str()) == 0) std::filesystem::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(dir_);
    std::ifstream in(*dir_ + "/info.json");
    std::stringstream text;
    text << in.rdbuf();
    info_ = boost::json::parse(text.str()).as_object();
    url_ = std::string(info_.at("rpcUrl").as_string());
    hub_ = eth::Address::FromHex(info_.at("hub").as_string()).value();
    client_ = ethclient::NewEthClient(url_, 1000000000).value();
    rpc_ = rpc::Client::Dial(url_).value();
    hubBinding_ = relayhub::NewIRelayHub(hub_, client_).value();
    for (eth::PrivateKey* key : {&owner_, &relayKey_}) {
      *key = eth::PrivateKey::Generate().value();
      ASSERT_TRUE(
          rpc_->Call("anvil_setBalance", {key->ToAddress().Hex(), eth::ToQuantity(10 * kEther)})
              .ok());
    }
    storeDir_ = *dir_ + "/store-" + relayKey_.ToAddress().Hex();
    testing::SetNonceCounter(0);
  }
  void TearDown() override {
    if (store_) (void)store_->Close();  // a scratch store
  }

  RelayParams Params() const {
    return testing::TestRelayParams(hub_, url_, 10, "http://life.relay.test");
  }
  // A relay server over a LevelDB store (opened anew, so that a second call
  // is a restart over the same entries).
  std::shared_ptr<RelayServer> Server(const RelayParams& p,
                                      std::shared_ptr<const base::IClock> clock = nullptr) {
    if (store_) (void)store_->Close();  // replaced by the reopened store
    store_ = txstore::NewLevelDbTxStore(storeDir_, clock).value();
    return NewRelayServerFromParams(p, relayKey_, client_, store_, clock).value();
  }

  // Waits (30 s at most) for the receipt of `tx`; its status, or -1.
  int Mined(const base::Result<eth::Transaction>& tx) {
    if (!tx.ok()) {
      ADD_FAILURE() << tx.err.Message();
      return -1;
    }
    for (int i = 0; i < 1500; ++i) {
      auto r = client_->TransactionReceipt(tx.value().Hash());
      if (r.ok()) return static_cast<int>(r.value().status);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  eth::BigInt BalanceOf(const eth::Address& a) {
    return client_->BalanceAt(a, std::nullopt).value();
  }
  void Rpc(const std::string& method, boost::json::array params) {
    auto r = rpc_->Call(method, std::move(params));
    ASSERT_TRUE(r.ok()) << method << ": " << r.err.Message();
  }
  // Holds the chain's mining back until the guard goes; then a block a
  // second again.
  struct MiningHeld {
    std::shared_ptr<rpc::Client> rpc;
    ~MiningHeld() { (void)rpc->Call("evm_setIntervalMining", {1}); }  // best effort
  };
  [[nodiscard]] std::unique_ptr<MiningHeld> HoldMining() {
    Rpc("evm_setIntervalMining", {0});
    return std::make_unique<MiningHeld>(MiningHeld{rpc_});
  }

  static std::string* dir_;
  boost::json::object info_;
  std::string url_;
  eth::Address hub_;
  std::shared_ptr<ethclient::IClient> client_;
  std::shared_ptr<rpc::Client> rpc_;
  std::shared_ptr<relayhub::IRelayHub> hubBinding_;
  eth::PrivateKey owner_, relayKey_;
  std::string storeDir_;
  std::shared_ptr<txstore::LevelDbTxStore> store_;
};
std::string* LifeChain::dir_ = nullptr;

TEST_F(LifeChain, StakeRegisterRemoveUnstakeAndReturnTheBalance) {
  auto server = Server(Params());
  const eth::Address relay = relayKey_.ToAddress();
  const eth::Address owner = owner_.ToAddress();

  // Not staked yet: no owner known, nothing registered.
  auto staked = server->IsStaked();
  ASSERT_FALSE(staked.err) << staked.err.Message();
  EXPECT_FALSE(staked.value());
  EXPECT_EQ(server->RegistrationDate().err.Message(), kNoRegistration);

  // The owner stakes the relay; the relay adopts it.
  bind::TransactOptions stake = bind::NewKeyedTransactor(owner_);
  stake.Value = kEther;
  ASSERT_EQ(Mined(hubBinding_->Stake(stake, relay, eth::BigInt(3600))), 1);
  {
    utils::testing::LogCapture logs;
    staked = server->IsStaked();
    ASSERT_FALSE(staked.err) << staked.err.Message();
    EXPECT_TRUE(staked.value());
    EXPECT_EQ(testing::RelayServerTestPeer(*server).Owner(), owner);
    EXPECT_THAT(logs.Lines(), Contains("Owner is " + eth::Checksum(owner)));
  }

  // Registration: the date is the time stamp of the block that holds it.
  ASSERT_FALSE(server->RegisterRelay());
  auto stored = store_->ListTransactions().value();
  ASSERT_EQ(stored.size(), 1u);
  auto receipt = client_->TransactionReceipt(stored[0].Hash()).value();
  auto block = client_->HeaderByNumber(eth::BigInt(receipt.blockNumber)).value();
  auto date = server->RegistrationDate();
  ASSERT_FALSE(date.err) << date.err.Message();
  EXPECT_EQ(date.value(), static_cast<int64_t>(block.time));

  // Other terms than the registered ones: no date.
  for (const auto& change : std::vector<std::function<void(RelayParams&)>>{
           [](RelayParams& p) { p.Fee = 11; },
           [](RelayParams& p) { p.Url = "http://other.relay.test"; },
           [](RelayParams& p) { p.StakeAmount = 2 * kEther; }}) {
    RelayParams p = Params();
    change(p);
    auto other = NewRelayServerFromParams(p, relayKey_, client_, store_, nullptr).value();
    EXPECT_EQ(other->RegistrationDate().err.Message(), kNoRegistration);
  }

  // Removal by the owner.
  auto removed = server->IsRemoved();
  ASSERT_FALSE(removed.err) << removed.err.Message();
  EXPECT_FALSE(removed.value());
  ASSERT_FALSE(server->RemoveRelay(owner_));
  removed = server->IsRemoved();
  ASSERT_FALSE(removed.err);
  EXPECT_TRUE(removed.value());

  // Unstaking after the delay; the chain's time is moved on.
  auto unstaked = server->IsUnstaked();
  ASSERT_FALSE(unstaked.err) << unstaked.err.Message();
  EXPECT_FALSE(unstaked.value());
  Rpc("evm_increaseTime", {3601});
  Rpc("evm_mine", {});
  ASSERT_EQ(Mined(hubBinding_->Unstake(bind::NewKeyedTransactor(owner_), relay)), 1);
  unstaked = server->IsUnstaked();
  ASSERT_FALSE(unstaked.err);
  EXPECT_TRUE(unstaked.value());

  // The balance goes back to the owner, less 21000 times the price paid.
  const eth::BigInt relayBefore = BalanceOf(relay);
  const eth::BigInt ownerBefore = BalanceOf(owner);
  ASSERT_FALSE(server->SendBalanceToOwner());
  auto all = store_->ListTransactions().value();
  ASSERT_FALSE(all.empty());
  const eth::Transaction& transfer = all.back();
  EXPECT_EQ(transfer.to, owner);
  EXPECT_EQ(transfer.gas, 21000u);
  EXPECT_EQ(transfer.value, relayBefore - 21000 * transfer.gasPrice);
  EXPECT_EQ(BalanceOf(owner) - ownerBefore, relayBefore - 21000 * transfer.gasPrice);
  EXPECT_EQ(BalanceOf(relay), 0);

  // Nothing left: one line, no transaction.
  utils::testing::LogCapture logs;
  EXPECT_FALSE(server->SendBalanceToOwner());
  EXPECT_THAT(logs.Lines(), Contains("SendBalanceToOwner: balance is 0"));
}

// With mining held back, a pending transaction is re-sent once its entry is
// 300 s old (by the server's clock); after a restart over the same store the
// mined version is confirmed away 12 blocks later.
TEST_F(LifeChain, StuckTransactionIsReSentThenConfirmedAway) {
  auto clock = std::make_shared<testing::SteppingClock>();
  auto server = Server(Params(), clock);
  const eth::Address sink = owner_.ToAddress();

  auto held = HoldMining();

  auto sent = testing::RelayServerTestPeer(*server).SendPlainTransaction("stuck", sink, 1, 21000,
                                                                         10 * kGwei, {});
  ASSERT_FALSE(sent.err) << sent.err.Message();
  const eth::Transaction old = *sent.value;
  const int64_t written = store_->ListTransactions().value().at(0).Timestamp;

  // Young: left alone.
  auto pass = server->UpdateUnconfirmedTransactions();
  ASSERT_FALSE(pass.err) << pass.err.Message();
  EXPECT_FALSE(pass.value);

  clock->Advance(std::chrono::seconds(300));
  pass = server->UpdateUnconfirmedTransactions();
  ASSERT_FALSE(pass.err) << pass.err.Message();
  ASSERT_TRUE(pass.value);
  const eth::Transaction resent = *pass.value;
  EXPECT_EQ(resent.nonce, old.nonce);
  EXPECT_EQ(resent.gasPrice, 12 * kGwei);
  auto entries = store_->ListTransactions().value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Hash(), resent.Hash());
  EXPECT_EQ(entries[0].Timestamp, written + 300);

  // A restart: a new server over the reopened store finds the entry.
  server = Server(Params(), clock);
  Rpc("evm_mine", {});
  auto mined = client_->TransactionReceipt(resent.Hash());
  ASSERT_TRUE(mined.ok()) << "the new version was not mined: " << mined.err.Message();
  EXPECT_FALSE(client_->TransactionReceipt(old.Hash()).ok());

  // Mined but shallow: stays.
  utils::testing::LogCapture logs;
  pass = server->UpdateUnconfirmedTransactions();
  ASSERT_FALSE(pass.err) << pass.err.Message();
  EXPECT_FALSE(pass.value);
  EXPECT_EQ(store_->ListTransactions().value().size(), 1u);
  EXPECT_THAT(logs.Lines(),
              Contains(::testing::StartsWith(
                  "UpdateUnconfirmedTransactions: awaiting confirmations for next mined "
                  "transaction")));

  // Twelve blocks deeper: confirmed, and gone.
  Rpc("anvil_mine", {12});
  pass = server->UpdateUnconfirmedTransactions();
  ASSERT_FALSE(pass.err) << pass.err.Message();
  EXPECT_FALSE(pass.value);
  EXPECT_TRUE(store_->ListTransactions().value().empty());
}

// A re-send at the cap offers no more than the pending version, which no
// node takes as a replacement: it is not sent (logged once), and the entry
// stays as it was.
TEST_F(LifeChain, ReSendThatCannotReplaceIsNotSent) {
  auto clock = std::make_shared<testing::SteppingClock>();
  auto server = Server(Params(), clock);
  const eth::Address sink = owner_.ToAddress();

  auto held = HoldMining();

  // Signed without chain id, as the hub transactions are, at 100 gwei: the
  // re-send differs only in its signature.
  auto sent = testing::RelayServerTestPeer(*server).SendDataTransaction(
      "capped", [&](bind::TransactOptions opts) {
        eth::Transaction tx;
        tx.nonce = eth::LowUint64(*opts.Nonce);
        tx.gasPrice = 100 * kGwei;
        tx.gas = 21000;
        tx.to = sink;
        tx.value = 1;
        auto signedTx = opts.Signer(eth::SigningScheme::Homestead, opts.From, tx);
        if (!signedTx.ok()) return signedTx;
        if (auto err = client_->SendTransaction(signedTx.value()))
          return base::Result<eth::Transaction>(err);
        return signedTx;
      });
  ASSERT_FALSE(sent.err) << sent.err.Message();
  const auto before = store_->ListTransactions().value();
  ASSERT_EQ(before.size(), 1u);

  clock->Advance(std::chrono::seconds(301));
  utils::testing::LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    auto pass = server->UpdateUnconfirmedTransactions();
    ASSERT_FALSE(pass.err) << pass.err.Message();
    EXPECT_FALSE(pass.value);
  }
  EXPECT_THAT(logs.Lines(),
              ElementsAre("UpdateUnconfirmedTransactions: not resending " + before[0].Hash().Hex() +
                          " a re-send would not raise its gas price of 100000000000 wei, so no "
                          "node would take it as a replacement"));
  EXPECT_EQ(store_->ListTransactions().value(), before);

  // The stored version is the one mined.
  Rpc("evm_mine", {});
  EXPECT_TRUE(client_->TransactionReceipt(before[0].Hash()).ok());
}

}  // namespace
}  // namespace relay
