// The hub binding against the development chain: the deployed hub's
// answers, transactions mined and their logs read back, live watches.
// Every test works with fresh accounts of its own (funded through the
// node), so it does not disturb other users of the shared chain.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/testing/node_oracle.h"
#include "contract/keyed_transactor.h"
#include "eth/bigint.h"
#include "librelay/narv_ethclient/narv_client.h"
#include "librelay/relay_hub_sol/relay_hub.h"
#include "rpc/client.h"

namespace relayhub {
namespace {

using namespace std::chrono_literals;

// 10^9 * 10^9 = 10^18 wei. The left factor is a BigInt, because the product of two plain int
// literals would overflow.
const eth::BigInt kEther = eth::BigInt(1000000000) * 1000000000;

class ChainTest : public ::testing::Test {
 protected:
  // The steps depend on each other: Text() reads info_, and the hub binding needs client_ and the
  // address. A failed ASSERT returns from here, and GoogleTest then skips the test body, so tests
  // may use the members without checking them.
  void SetUp() override {
    auto info = testutil::DevchainInfo();
    ASSERT_TRUE(info.ok()) << info.err.Message();
    info_ = info.value();
    auto client = ethclient::NewEthClient(Text("rpcUrl"), 1000000000);
    ASSERT_TRUE(client.ok()) << client.err.Message();
    client_ = client.value();
    // A second connection to the same node, for the raw anvil_setBalance call that FundedKey
    // makes.
    auto rpc = rpc::Client::Dial(Text("rpcUrl"));
    ASSERT_TRUE(rpc.ok()) << rpc.err.Message();
    rpc_ = rpc.value();
    hub_address_ = eth::Address::FromHex(Text("hub")).value();
    auto hub = NewIRelayHub(hub_address_, client_);
    ASSERT_TRUE(hub.ok()) << hub.err.Message();
    hub_ = hub.value();
  }

  // at() throws on a missing key, so a wrong name fails the test instead of yielding an empty
  // string.
  std::string Text(const char* key) const { return std::string(info_.at(key).as_string()); }

  /// A new key whose account the node credits with 100 ether.
  eth::PrivateKey FundedKey() {
    // EXPECT is used here and in the helpers below because ASSERT needs a function that returns
    // void.
    auto key = eth::PrivateKey::Generate();
    EXPECT_TRUE(key.ok());
    // The balance is set directly, so there is no funding transaction to wait for. 100 ether is
    // 10^20 wei, more than 64 bits hold, hence the BigInt quantity.
    auto r = rpc_->Call("anvil_setBalance",
                        {key.value().ToAddress().Hex(), eth::ToQuantity(kEther * 100)});
    EXPECT_TRUE(r.ok()) << r.err.Message();
    return key.value();
  }

  /// Waits for the transaction's receipt (the chain mines every 0.1 s).
  eth::Receipt Mined(const eth::Transaction& tx) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Any error counts as "not mined yet" and is retried until the deadline, so a broken
      // connection also shows up as "not mined" after 30 s. A receipt is returned whatever its
      // status; callers compare it with 1 themselves.
      auto receipt = client_->TransactionReceipt(tx.Hash());
      if (receipt.ok()) return receipt.value();
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "not mined: " << tx.Hash().Hex();
    return {};
  }

  /// Stakes `relay` from `owner` and registers it; returns the registration.
  eth::Transaction StakeAndRegister(const eth::PrivateKey& owner, const eth::PrivateKey& relay,
                                    const std::string& url) {
    bind::TransactOptions stake = bind::NewKeyedTransactor(owner);
    // The stake travels as the transaction's value, not as an argument; 3600 below is the unstake
    // delay.
    stake.Value = kEther;
    auto staked = hub_->Stake(stake, relay.ToAddress(), eth::BigInt(3600));
    EXPECT_TRUE(staked.ok()) << staked.err.Message();
    // Waiting here puts the stake on the chain before the registration is sent, which comes from a
    // different account and so is not ordered by nonce.
    EXPECT_EQ(Mined(staked.value()).status, 1u);

    // Signed with the relay's own key: the relay registers itself, while the owner only paid the
    // stake.
    auto registered = hub_->RegisterRelay(bind::NewKeyedTransactor(relay), eth::BigInt(12), url);
    EXPECT_TRUE(registered.ok()) << registered.err.Message();
    EXPECT_EQ(Mined(registered.value()).status, 1u);
    return registered.value();
  }

  boost::json::object info_;
  std::shared_ptr<ethclient::IClient> client_;
  std::shared_ptr<rpc::Client> rpc_;
  eth::Address hub_address_;
  std::shared_ptr<IRelayHub> hub_;
};

TEST_F(ChainTest, ViewsOfTheDeployedHub) {
  const eth::Address stranger = eth::PrivateKey::Generate().value().ToAddress();
  bind::CallOptions opts;
  opts.From = stranger;

  auto relay = hub_->GetRelay(opts, stranger);
  ASSERT_TRUE(relay.ok()) << relay.err.Message();
  EXPECT_EQ(relay.value().TotalStake, 0);
  // An unknown relay is not an error: the hub answers with zeros and the zero address.
  EXPECT_EQ(relay.value().Owner, eth::Address());
  EXPECT_EQ(relay.value().State, 0);

  auto balance = hub_->BalanceOf(opts, stranger);
  ASSERT_TRUE(balance.ok()) << balance.err.Message();
  EXPECT_EQ(balance.value(), 0);
  auto deposit = hub_->BalanceOf(opts, eth::Address::FromHex(Text("recipient")).value());
  ASSERT_TRUE(deposit.ok());
  EXPECT_GT(deposit.value(), 0);

  // The development hub's rules: requiredGas(s) = s + s / 63 + 150000,
  // maxPossibleCharge(s, p, f) = requiredGas(s) * p * (100 + f) / 100.
  auto gas = hub_->RequiredGas(opts, eth::BigInt(100000));
  ASSERT_TRUE(gas.ok()) << gas.err.Message();
  // Integer division: 100000 / 63 = 1587, so the sum is 251587.
  EXPECT_EQ(gas.value(), 100000 + 100000 / 63 + 150000);
  auto charge =
      hub_->MaxPossibleCharge(opts, eth::BigInt(100000), eth::BigInt(2000000000), eth::BigInt(70));
  ASSERT_TRUE(charge.ok()) << charge.err.Message();
  // 251587 * 2000000000 * 170 / 100 = 855395800000000; multiplying before dividing keeps the fee
  // percentage exact.
  EXPECT_EQ(charge.value(), gas.value() * 2000000000 * 170 / 100);

  // An unregistered relay: status 1 (not registered), no recipient context.
  auto can = hub_->CanRelay(
      opts, stranger, stranger, eth::Address::FromHex(Text("recipient")).value(), eth::Bytes{0x01},
      eth::BigInt(70), eth::BigInt(2000000000), eth::BigInt(100000), eth::BigInt(0), {}, {});
  ASSERT_TRUE(can.ok()) << can.err.Message();
  // The refusal is a normal answer: the call succeeds and Status carries the reason.
  EXPECT_EQ(can.value().Status, 1);
  EXPECT_TRUE(can.value().RecipientContext.empty());

  auto nonce = hub_->GetNonce(opts, stranger);
  ASSERT_TRUE(nonce.ok()) << nonce.err.Message();
  EXPECT_EQ(nonce.value(), 0);
}

TEST_F(ChainTest, ViewCallToAnAddressWithoutCodeFails) {
  auto nowhere = NewIRelayHub(eth::PrivateKey::Generate().value().ToAddress(), client_);
  // Creating a binding succeeds even where no contract lives; the error first appears when a
  // method is called.
  ASSERT_TRUE(nowhere.ok());
  auto r = nowhere.value()->GetRelay({}, hub_address_);
  EXPECT_EQ(r.err.Message(), "no contract code at given address");
  auto b = nowhere.value()->BalanceOf({}, hub_address_);
  EXPECT_EQ(b.err.Message(), "no contract code at given address");
  // A transaction without a gas limit checks the code first.
  auto tx = nowhere.value()->Withdraw(bind::NewKeyedTransactor(FundedKey()), eth::BigInt(1));
  EXPECT_EQ(tx.err.Message(), "no contract code at given address");
}

TEST_F(ChainTest, StakeAndRegisterThenReadTheRelayAddedLogBack) {
  const eth::PrivateKey owner = FundedKey();
  const eth::PrivateKey relay = FundedKey();
  // 58 bytes, so the string fills more than one 32-byte ABI word and decoding has to join them.
  const std::string url = "http://relay.test.example:8090/a/path/longer/than/32/bytes";
  // Read before any transaction is sent, so the filter below starts no later than the
  // registration's block.
  auto latest = client_->HeaderByNumber(std::nullopt);
  ASSERT_TRUE(latest.ok()) << latest.err.Message();
  const eth::Transaction registered = StakeAndRegister(owner, relay, url);
  const eth::Receipt receipt = Mined(registered);
  // 27 or 28 is the legacy signature form without a chain id; with one, v would be 35 or more.
  EXPECT_TRUE(registered.v == 27 || registered.v == 28);

  auto state = hub_->GetRelay({}, relay.ToAddress());
  ASSERT_TRUE(state.ok()) << state.err.Message();
  EXPECT_EQ(state.value().TotalStake, kEther);
  EXPECT_EQ(state.value().UnstakeDelay, 3600);
  EXPECT_EQ(state.value().Owner, owner.ToAddress());
  EXPECT_EQ(state.value().State, 2);  // registered

  bind::FilterOptions from_before;
  from_before.Start = eth::LowUint64(latest.value().number);
  // The empty second list accepts any owner. The relay key is fresh, so on the shared chain this
  // filter can match just this test's registration.
  auto it = hub_->FilterRelayAdded(from_before, {relay.ToAddress()}, {});
  ASSERT_TRUE(it.ok()) << it.err.Message();
  ASSERT_TRUE(it.value()->Next()) << it.value()->Error().Message();
  // A reference to the iterator's current record, so the checks on it come before Next() is called
  // again.
  const IRelayHubRelayAdded& ev = *it.value()->Event;
  EXPECT_EQ(ev.Relay, relay.ToAddress());
  EXPECT_EQ(ev.Owner, owner.ToAddress());
  EXPECT_EQ(ev.TransactionFee, 12);
  EXPECT_EQ(ev.Stake, kEther);
  EXPECT_EQ(ev.UnstakeDelay, 3600);
  EXPECT_EQ(ev.Url, url);
  EXPECT_EQ(ev.Raw.address, hub_address_);
  EXPECT_EQ(ev.Raw.txHash, registered.Hash());
  EXPECT_EQ(ev.Raw.blockNumber, receipt.blockNumber);
  EXPECT_FALSE(it.value()->Next());
  // Next() returns false both at the end and on failure; an empty Error() tells that the logs
  // simply ran out.
  EXPECT_FALSE(it.value()->Error());

  // From block 0 with no End, and a topic filter the node applies.
  auto from_zero = hub_->FilterRelayAdded({}, {relay.ToAddress()}, {owner.ToAddress()});
  ASSERT_TRUE(from_zero.ok());
  ASSERT_TRUE(from_zero.value()->Next());
  EXPECT_EQ(from_zero.value()->Event->Raw.txHash, registered.Hash());
  // The relay's address stands in the owner position. The relay topic matches but the owner topic
  // does not, and both must, so the result is empty without being an error.
  auto other_owner = hub_->FilterRelayAdded({}, {relay.ToAddress()}, {relay.ToAddress()});
  ASSERT_TRUE(other_owner.ok());
  EXPECT_FALSE(other_owner.value()->Next());
  EXPECT_FALSE(other_owner.value()->Error());

  // The owner removes the relay: the engine's removal path.
  auto removed = hub_->RemoveRelayByOwner(bind::NewKeyedTransactor(owner), relay.ToAddress());
  ASSERT_TRUE(removed.ok()) << removed.err.Message();
  // The removal has to be mined before the query below, or its log would not be there to find.
  EXPECT_EQ(Mined(removed.value()).status, 1u);
  auto removals = hub_->FilterRelayRemoved({}, {relay.ToAddress()});
  ASSERT_TRUE(removals.ok());
  ASSERT_TRUE(removals.value()->Next());
  EXPECT_EQ(removals.value()->Event->Relay, relay.ToAddress());
  EXPECT_GT(removals.value()->Event->UnstakeTime, 0);
  EXPECT_FALSE(removals.value()->Next());
}

TEST_F(ChainTest, DepositForCarriesTheValue) {
  const eth::PrivateKey payer = FundedKey();
  // A fresh address starts with a zero balance, so the balance read later must equal this one
  // deposit.
  const eth::Address target = eth::PrivateKey::Generate().value().ToAddress();
  bind::TransactOptions opts = bind::NewKeyedTransactor(payer);
  opts.Value = eth::BigInt(123456789);
  auto tx = hub_->DepositFor(opts, target);
  ASSERT_TRUE(tx.ok()) << tx.err.Message();
  EXPECT_EQ(Mined(tx.value()).status, 1u);
  auto balance = hub_->BalanceOf({}, target);
  ASSERT_TRUE(balance.ok());
  EXPECT_EQ(balance.value(), 123456789);
  // The first list filters on the account credited, the second on the account that paid.
  auto it = hub_->FilterDeposited({}, {target}, {payer.ToAddress()});
  ASSERT_TRUE(it.ok());
  ASSERT_TRUE(it.value()->Next());
  EXPECT_EQ(it.value()->Event->Amount, 123456789);
}

TEST_F(ChainTest, WatchNeedsNotifications) {
  auto sink = std::make_shared<bind::Queue<IRelayHubRelayAdded>>();
  // Plain HTTP cannot push logs, so the watch fails at once and the sink stays free for the
  // websocket watch below.
  auto over_http = hub_->WatchRelayAdded({}, sink, {}, {});
  EXPECT_EQ(over_http.err.Message(), "notifications not supported");

  auto ws = ethclient::NewEthClient(Text("wsUrl"), 1000000000);
  ASSERT_TRUE(ws.ok()) << ws.err.Message();
  auto ws_hub = NewIRelayHub(hub_address_, ws.value());
  ASSERT_TRUE(ws_hub.ok());
  const eth::PrivateKey owner = FundedKey();
  const eth::PrivateKey relay = FundedKey();
  // The watch has no start block and reports logs from now on, so it must exist before the
  // registration is sent. The relay filter keeps registrations by other users of the chain out of
  // the sink.
  auto sub = ws_hub.value()->WatchRelayAdded({}, sink, {relay.ToAddress()}, {});
  ASSERT_TRUE(sub.ok()) << sub.err.Message();
  // Sent through the HTTP binding; the websocket binding learns of it from the node's notification
  // alone.
  const eth::Transaction registered = StakeAndRegister(owner, relay, "ws://watched");
  auto ev = sink->PopFor({}, 30s);
  // If nothing arrived in 30 s, the message shows the error that ended the watch, if there was
  // one.
  ASSERT_TRUE(ev) << sub.value()->WaitError(0ms).Message();
  EXPECT_EQ(ev->Relay, relay.ToAddress());
  EXPECT_EQ(ev->Url, "ws://watched");
  EXPECT_EQ(ev->Raw.txHash, registered.Hash());
  sub.value()->Unsubscribe();
  // Unsubscribing ends the watch without an error, and 0ms suffices because the end has already
  // happened.
  EXPECT_FALSE(sub.value()->WaitError(0ms));
}

}  // namespace
}  // namespace relayhub
