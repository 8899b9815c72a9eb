// The relay server's own questions to the node, against the development
// chain (anvil, chain id 1337) and the hub deployed there.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/testing/node_oracle.h"
#include "eth/hex.h"
#include "librelay/narv_ethclient/narv_client.h"
#include "librelay/relay_server/relay_server.h"
#include "librelay/txstore/leveldb_store/leveldb_store.h"

namespace relay {
namespace {

// The price expected from a server built with a GasPricePercent of 10, as in the fixture below.
// Multiplying before dividing loses only the final fraction: 1000000007 gives 110000000770 / 100 =
// 1100000007.
eth::BigInt MarkedUp(const eth::BigInt& suggested) {
  return suggested * 110 / 100;
}

// Gives each test its own funded account, store directory and server, so no nonce, balance or
// stored transaction carries over from one test to the next.
class RelayServerChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto info = testutil::DevchainInfo();
    ASSERT_TRUE(info.ok()) << info.err.Message();
    rpcUrl_ = std::string(info.value().at("rpcUrl").as_string());
    // The amount exceeds 64 bits and ends in 7, so a balance that was cut to a machine word or
    // rounded through a double on its way would not compare equal.
    auto accounts = testutil::NewFundedAccounts(rpcUrl_, 1, "123000000000000000007");
    ASSERT_TRUE(accounts.ok()) << accounts.err.Message();
    account_ = accounts.value().at(0);

    auto client = ethclient::NewEthClient(rpcUrl_, 1000000000);
    ASSERT_TRUE(client.ok()) << client.err.Message();
    client_ = client.value();

    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/relay_server_chain_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto store = txstore::NewLevelDbTxStore(dir_ + "/db", nullptr);
    ASSERT_TRUE(store.ok()) << store.err.Message();

    auto key = eth::PrivateKey::FromBytes(eth::DecodeHex(account_.privateKey).value());
    ASSERT_TRUE(key.ok());
    auto hub = eth::AddressFromJson(info.value().at("hub").as_string());
    ASSERT_TRUE(hub.ok());
    // The owner is left as the zero address and the null clock selects the system clock. The 10
    // after the default gas price is the percentage that MarkedUp repeats; change both together.
    auto server =
        NewRelayServer({}, 70, "http://localhost:8090", "8090", hub.value(),
                       eth::BigInt("10000000000000000"), 100000, 1000000000, 10, key.value(), 1200,
                       5800, rpcUrl_, client_, store.value(), nullptr, false);
    ASSERT_TRUE(server.ok()) << server.err.Message();
    server_ = server.value();
  }

  void TearDown() override {
    // GoogleTest runs TearDown even when an assertion in SetUp failed, so the server may be null.
    // It is closed before its directory is removed, since the database files lie in there.
    if (server_) {
      EXPECT_FALSE(server_->Close());
    }
    std::filesystem::remove_all(dir_);
  }

  std::string rpcUrl_;
  testutil::FundedAccount account_;
  std::shared_ptr<ethclient::IClient> client_;
  std::string dir_;
  std::shared_ptr<RelayServer> server_;
};

TEST_F(RelayServerChainTest, AddressAndBalanceOfTheRelayAccount) {
  EXPECT_EQ(eth::Checksum(server_->Address()), account_.address);
  auto balance = server_->Balance();
  ASSERT_TRUE(balance.ok()) << balance.err.Message();
  EXPECT_EQ(eth::ToDecimal(balance.value()), "123000000000000000007");
}

TEST_F(RelayServerChainTest, ChainIdIsTheNodesNetworkId) {
  auto id = server_->ChainID();
  ASSERT_TRUE(id.ok()) << id.err.Message();
  EXPECT_EQ(id.value(), 1337);
}

TEST_F(RelayServerChainTest, RefreshGasPriceMarksUpTheNodesSuggestion) {
  // Before the first successful refresh the price reads as 0, not as the DefaultGasPrice of
  // 1000000000 given in SetUp.
  EXPECT_EQ(server_->GasPrice(), 0);
  // The node's price may move with each block: take it before and after.
  auto before = client_->SuggestGasPrice();
  ASSERT_TRUE(before.ok()) << before.err.Message();
  ASSERT_FALSE(server_->RefreshGasPrice());
  auto after = client_->SuggestGasPrice();
  ASSERT_TRUE(after.ok());
  eth::BigInt price = server_->GasPrice();
  EXPECT_GT(price, 0);
  EXPECT_TRUE(price == MarkedUp(before.value()) || price == MarkedUp(after.value()))
      << eth::ToDecimal(price) << " from " << eth::ToDecimal(before.value()) << " or "
      << eth::ToDecimal(after.value());
}

TEST(RelayServerNodeDown, FailuresReachTheCallerAndNothingIsKept) {
  // A closed local port: the HTTP client only finds out when asked.
  auto client = ethclient::NewEthClient("http://127.0.0.1:1", 1000000000);
  ASSERT_TRUE(client.ok()) << client.err.Message();
  char tmpl[] = "/tmp/relay_server_down_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto store = txstore::NewLevelDbTxStore(dir + "/db", nullptr);
  ASSERT_TRUE(store.ok());
  // Any valid key will do, as the account is never funded or used to send.
  auto key = eth::PrivateKey::FromBytes(eth::Bytes(32, 1));
  auto server = NewRelayServer({}, 70, "", "", {}, 0, 0, 0, 10, key.value(), 0, 0, "",
                               client.value(), store.value(), nullptr, false);
  // Building the server succeeds with the node down because it sends nothing; the calls below are
  // the first to need an answer.
  ASSERT_TRUE(server.ok()) << server.err.Message();
  EXPECT_TRUE(server.value()->ChainID().err);
  EXPECT_TRUE(server.value()->Balance().err);
  EXPECT_TRUE(server.value()->RefreshGasPrice());
  // The failed refresh must leave the price unset, not store some fallback.
  EXPECT_EQ(server.value()->GasPrice(), 0);
  EXPECT_FALSE(server.value()->Close());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace relay
