// Relay requests against the development chain and the substitute hub: a
// request built and signed by the JS client goes through the engine, is
// mined, runs the recipient's call and charges the recipient's deposit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eth/abi/abi.h"
#include "librelay/relay_server/nonce.h"
#include "librelay/relay_server/testing/chain_relay.h"
#include "librelay/relay_server/testing/engine_test_util.h"
#include "librelay/relay_server/testing/relay_server_test_peer.h"
#include "utils/testing/log_capture.h"

namespace relay {
namespace {

using testing::ChainRelay;
using testing::kRelayOracle;

class RelayChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter belongs to the process; each test has a new relay account.
    testing::SetNonceCounter(0);
    ASSERT_TRUE(relay_.ok()) << relay_.error();
  }

  ChainRelay relay_;
};

TEST_F(RelayChainTest, RelaysASignedRequestThatTheHubExecutes) {
  RelayServer& server = *relay_.server;
  const eth::BigInt gasPrice = server.GasPrice();
  auto requests = relay_.Requests(1, gasPrice);
  ASSERT_TRUE(requests.ok()) << requests.err.Message();
  const RelayTransactionRequest& request = requests.value().at(0);
  const eth::BigInt depositBefore = relay_.Deposit();
  const uint64_t relayNonce = relay_.RelayPendingNonce();  // 1: the registration came first
  auto requiredGas = relay_.hubBinding->RequiredGas({}, request.GasLimit);
  ASSERT_TRUE(requiredGas.ok());
  auto maxCharge = relay_.hubBinding->MaxPossibleCharge({}, request.GasLimit, gasPrice, 10);
  ASSERT_TRUE(maxCharge.ok());

  auto r = server.CreateRelayTransaction(request);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  ASSERT_TRUE(r.value);
  const eth::Transaction& tx = *r.value;

  EXPECT_EQ(tx.to, relay_.hub);
  EXPECT_EQ(tx.value, 0);
  EXPECT_EQ(tx.gas, requiredGas.value());
  EXPECT_EQ(tx.gasPrice, request.GasPrice);
  EXPECT_EQ(tx.nonce, relayNonce);
  EXPECT_TRUE(tx.v == 27 || tx.v == 28) << tx.v;

  // ethers reads the raw transaction back: the relay's own signature over a
  // relayCall of exactly the request.
  auto parsed = testutil::RunNodeOracle(kRelayOracle, {{"parse", {eth::Hex(tx.EncodeRlp())}}});
  ASSERT_TRUE(parsed.ok()) << parsed.err.Message();
  const auto& p = parsed.value().at("parsed").at(0).as_object();
  EXPECT_EQ(p.at("from").as_string(), server.Address().Hex());
  EXPECT_EQ(p.at("to").as_string(), relay_.hub.Hex());
  EXPECT_EQ(p.at("function").as_string(), "relayCall");
  EXPECT_EQ(p.at("hash").as_string(), tx.Hash().Hex());
  const auto& args = p.at("args").as_array();
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args[0].as_string(), request.From.Hex());
  EXPECT_EQ(args[1].as_string(), relay_.recipient.Hex());
  EXPECT_EQ(args[2].as_string(), request.EncodedFunction);
  EXPECT_EQ(args[3].as_string(), "10");
  EXPECT_EQ(args[4].as_string(), eth::ToDecimal(gasPrice));
  EXPECT_EQ(args[5].as_string(), "100000");
  EXPECT_EQ(args[6].as_string(), "0");
  EXPECT_EQ(args[7].as_string(), eth::Hex(request.Signature));
  EXPECT_EQ(args[8].as_string(), "0x");
  const auto* relayCall =
      relay_.hubBinding->IRelayHubCaller::contract->abi().FindFunction("relayCall");
  EXPECT_EQ(eth::Hex(eth::BytesView(tx.data).first(4)), relayCall->Selector().Hex());

  // Recorded under its nonce before the answer.
  auto stored = relay_.store->ListTransactions();
  ASSERT_TRUE(stored.ok()) << stored.err.Message();
  ASSERT_EQ(stored.value().size(), 1u);
  EXPECT_EQ(static_cast<const eth::Transaction&>(stored.value()[0]), tx);
  EXPECT_EQ(nonceCounter.load(), relayNonce + 1);

  ASSERT_FALSE(testing::RelayServerTestPeer(server).AwaitTransactionMined(tx));
  EXPECT_EQ(relay_.RecipientCounter(), 1);
  EXPECT_EQ(relay_.RecipientLastSender(), request.From);
  const eth::BigInt charged = depositBefore - relay_.Deposit();
  EXPECT_GT(charged, 0);
  EXPECT_LE(charged, maxCharge.value());
}

TEST_F(RelayChainTest, HubRefusalsSendNothing) {
  RelayServer& server = *relay_.server;
  const eth::BigInt gasPrice = server.GasPrice();
  const uint64_t relayNonce = relay_.RelayPendingNonce();

  // Signed for hub nonce 5 while the sender's is 0: WRONG_NONCE (3).
  auto wrongNonce = relay_.Requests(1, gasPrice, 100000, 5);
  ASSERT_TRUE(wrongNonce.ok()) << wrongNonce.err.Message();
  const RelayTransactionRequest& w = wrongNonce.value().at(0);
  auto r = server.CreateRelayTransaction(w);
  EXPECT_EQ(r.err.Message(),
            "canRelay() view function returned error code=3. params:EncodedFunction:" +
                w.EncodedFunction + "From:" + eth::Checksum(w.From) +
                "To:" + eth::Checksum(relay_.recipient) + "GasPrice:" + eth::ToDecimal(gasPrice) +
                "GasLimit:100000Nonce:5Fee:10AppData:0xSig:" + eth::Hex(w.Signature));

  // A request changed after signing: WRONG_SIGNATURE (2).
  auto tampered = relay_.Requests(1, gasPrice);
  ASSERT_TRUE(tampered.ok()) << tampered.err.Message();
  tampered.value().at(0).GasLimit = 100001;
  r = server.CreateRelayTransaction(tampered.value()[0]);
  EXPECT_THAT(r.err.Message(),
              ::testing::StartsWith("canRelay() view function returned error code=2. params:"));

  // A price the hub accepts but whose maximum charge the deposit of 1 ether
  // does not cover.
  const eth::BigInt highPrice = eth::BigInt(5000) * 1000000000;
  auto expensive = relay_.Requests(1, highPrice);
  ASSERT_TRUE(expensive.ok()) << expensive.err.Message();
  const eth::BigInt maxCharge = eth::BigInt(100000 + 100000 / 63 + 150000) * highPrice * 110 / 100;
  r = server.CreateRelayTransaction(expensive.value().at(0));
  EXPECT_EQ(r.err.Message(), "Recipient balance too low: 1000000000000000000, maxCharge: " +
                                 eth::ToDecimal(maxCharge));

  EXPECT_FALSE(r.value);
  EXPECT_EQ(relay_.RelayPendingNonce(), relayNonce);
  auto stored = relay_.store->ListTransactions();
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored.value().empty());
}

}  // namespace
}  // namespace relay
