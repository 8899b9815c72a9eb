// NarvClient against the development chain (anvil, chain id 1337, a block
// every 0.1 s, the hub deployed and the sample recipient funded at it).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/testing/node_oracle.h"
#include "eth/hex.h"
#include "eth/keccak.h"
#include "eth/private_key.h"
#include "eth/signer.h"
#include "librelay/narv_ethclient/narv_client.h"

namespace ethclient {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// Checks the client mostly by comparing its answers with each other: the header a log names, the
// receipt of the transaction that emitted it, balances and nonces before and after a transfer. The
// fixture reads URLs, addresses and keys from the devchain description and opens an HTTP client
// for each test; the live-log test adds a WebSocket client. Blocks keep arriving while a test
// runs, so a value that must stay fixed is asked for by block number rather than as the latest.
// Tests that send transactions use separate accounts and wait for the receipt before they look at
// the mined state.
const eth::BigInt kEther("1000000000000000000");

eth::Address Addr(const json::value& v) {
  return eth::AddressFromJson(v.as_string()).value();
}

/// The 32-byte word of an address (a topic or an ABI argument).
eth::Hash Word(const eth::Address& a) {
  // The 20 address bytes fill the end of the word and the first 12 bytes are zero, which is how
  // the ABI encodes an address argument and an indexed address topic.
  return eth::Hash::RightAligned(a);
}

// Account, Key and AwaitReceipt are public because SendTransfer is a free function and cannot
// reach protected members. For the same reason a test hands its protected client_ to SendTransfer
// as an argument.
class NarvChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use client_, hub_
    // and recipient_ without checking them again.
    auto info = testutil::DevchainInfo();
    ASSERT_TRUE(info.ok()) << info.err.Message();
    info_ = info.value();
    auto c = NewEthClient(std::string(info_.at("rpcUrl").as_string()), 1000000000);
    ASSERT_TRUE(c.ok()) << c.err.Message();
    client_ = c.value();
    hub_ = Addr(info_.at("hub"));
    recipient_ = Addr(info_.at("recipient"));
  }

 public:
  /// Account `i` of the node and its key. Accounts 17 to 19, far from the
  /// roles of accounts 0 to 2, send the transactions of these tests.
  eth::Address Account(size_t i) {
    return Addr(info_.at("accounts").as_array().at(i).at("address"));
  }
  eth::PrivateKey Key(size_t i) {
    auto hex = info_.at("accounts").as_array().at(i).at("privateKey").as_string();
    return eth::PrivateKey::FromBytes(eth::DecodeHex(hex).value()).value();
  }

  /// Polls for the receipt as the relay does while a transaction is mined.
  base::Result<eth::Receipt> AwaitReceipt(const eth::Hash& hash) {
    // The limit uses the steady clock, so a change of the system time neither shortens nor
    // lengthens the wait.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto r = client_->TransactionReceipt(hash);
      // The deadline is tested after the request, so at least one request is made. On a timeout
      // the last failed result is returned, and the caller reports its error.
      if (r.ok() || std::chrono::steady_clock::now() > deadline) return r;
      // Until the transaction is mined, the node has no receipt to give.
      EXPECT_EQ(r.err.Message(), "not found");
      // With a block every 0.1 s, a pause of 50 ms gives about two polls for each block.
      std::this_thread::sleep_for(50ms);
    }
  }

 protected:
  json::object info_;
  std::shared_ptr<IClient> client_;
  eth::Address hub_, recipient_;
};

TEST_F(NarvChainTest, NetworkGasPriceAndBalances) {
  auto id = client_->NetworkID();
  ASSERT_TRUE(id.ok()) << id.err.Message();
  EXPECT_EQ(id.value(), 1337);
  // The literal 1337 and the id in the devchain description are both compared, so a node
  // configured with another id is noticed here and not as a failed signature later.
  EXPECT_EQ(id.value(), info_.at("chainId").to_number<int64_t>());

  auto price = client_->SuggestGasPrice();
  ASSERT_TRUE(price.ok()) << price.err.Message();
  EXPECT_GT(price.value(), 0);

  // Every account of the node starts with 10000 ether.
  auto genesis = client_->BalanceAt(Account(0), eth::BigInt(0));
  ASSERT_TRUE(genesis.ok()) << genesis.err.Message();
  // 10000 ether is 10^22 wei, more than a 64-bit integer holds, so this also shows that balances
  // are read at full width.
  EXPECT_EQ(genesis.value(), 10000 * kEther);
  auto now = client_->BalanceAt(Account(0), std::nullopt);
  ASSERT_TRUE(now.ok()) << now.err.Message();
  EXPECT_GT(now.value(), 0);
  EXPECT_LT(now.value(), genesis.value());  // the deployer paid for the deployment
  // An address the chain has never seen has the balance 0; it is not a "not found" error.
  EXPECT_EQ(client_->BalanceAt(eth::PrivateKey::Generate().value().ToAddress(), {}).value(), 0);
}

TEST_F(NarvChainTest, HeadersAndBlocks) {
  auto latest = client_->HeaderByNumber(std::nullopt);
  ASSERT_TRUE(latest.ok()) << latest.err.Message();
  // The parent is looked up below as number - 1, which needs a latest block above the genesis
  // block.
  EXPECT_GT(latest.value().number, 0);
  EXPECT_GT(latest.value().time, 0u);

  // Asking by number pins the block. A second request for the latest one could already return a
  // newer block with another hash.
  auto same = client_->HeaderByNumber(latest.value().number);
  ASSERT_TRUE(same.ok()) << same.err.Message();
  EXPECT_EQ(same.value().hash, latest.value().hash);
  EXPECT_EQ(same.value().time, latest.value().time);
  auto parent = client_->HeaderByNumber(latest.value().number - 1);
  ASSERT_TRUE(parent.ok()) << parent.err.Message();
  EXPECT_EQ(parent.value().hash, latest.value().parentHash);
  // Timestamps count whole seconds while blocks come every 0.1 s, so parent and child often share
  // one; hence "not later" and not "earlier".
  EXPECT_LE(parent.value().time, latest.value().time);

  auto block = client_->BlockByNumber(latest.value().number);
  ASSERT_TRUE(block.ok()) << block.err.Message();
  EXPECT_EQ(block.value().header.hash, latest.value().hash);

  auto genesis = client_->HeaderByNumber(eth::BigInt(0));
  ASSERT_TRUE(genesis.ok()) << genesis.err.Message();
  EXPECT_EQ(genesis.value().number, 0);
  EXPECT_TRUE(genesis.value().parentHash.IsZero());

  // At ten blocks a second, a million blocks are more than a day away, so the chain cannot reach
  // this number during the test.
  EXPECT_EQ(client_->HeaderByNumber(latest.value().number + 1000000).err.Message(), "not found");
}

TEST_F(NarvChainTest, CodeStorageAndViewCalls) {
  auto code = client_->CodeAt(hub_, std::nullopt);
  ASSERT_TRUE(code.ok()) << code.err.Message();
  EXPECT_GT(code.value().size(), 100u);
  auto pending = client_->PendingCodeAt(hub_);
  ASSERT_TRUE(pending.ok()) << pending.err.Message();
  // Nothing pending changes the hub's code, so the pending and the latest state must agree.
  EXPECT_EQ(pending.value(), code.value());
  EXPECT_TRUE(client_->CodeAt(hub_, eth::BigInt(0)).value().empty());  // not yet deployed
  auto eoa = client_->CodeAt(Account(0), std::nullopt);
  ASSERT_TRUE(eoa.ok()) << eoa.err.Message();
  EXPECT_TRUE(eoa.value().empty());
  EXPECT_TRUE(client_->PendingCodeAt(Account(0)).value().empty());

  auto word = client_->StorageAt(Account(0), eth::Hash{}, std::nullopt);
  ASSERT_TRUE(word.ok()) << word.err.Message();
  // A storage slot that was never written reads as a full word of 32 zero bytes, not as empty
  // data.
  EXPECT_EQ(word.value(), eth::Bytes(32, 0));

  // balanceOf(recipient) on the hub.
  eth::CallMsg call;
  call.from = Account(0);
  call.to = hub_;
  auto selector = eth::Keccak256(std::string_view("balanceOf(address)"));
  // The call data is the first 4 bytes of the signature's hash followed by one 32-byte argument,
  // 36 bytes in all.
  call.data.assign(selector.data(), selector.data() + 4);
  eth::Append(call.data, Word(recipient_));
  auto balance = client_->CallContract(call, std::nullopt);
  ASSERT_TRUE(balance.ok()) << balance.err.Message();
  ASSERT_EQ(balance.value().size(), 32u);
  EXPECT_GT(eth::FromBigEndian(balance.value()), 0);

  // A call the hub refuses comes back as the node's error.
  call.data = {0xde, 0xad, 0xbe, 0xef};
  auto refused = client_->CallContract(call, std::nullopt);
  EXPECT_TRUE(refused.err);
}

TEST_F(NarvChainTest, LogsOfTheDeposit) {
  eth::FilterQuery q;
  q.addresses = {hub_};
  // The outer list goes by topic position and each inner list holds the accepted values. Position
  // 0 is the hash of the event signature, position 1 the first indexed argument, here the
  // recipient.
  q.topics = {{eth::Keccak256(std::string_view("Deposited(address,address,uint256)"))},
              {Word(recipient_)}};
  auto logs = client_->FilterLogs(q);
  ASSERT_TRUE(logs.ok()) << logs.err.Message();
  ASSERT_FALSE(logs.value().empty());
  const eth::Log& first = logs.value()[0];
  EXPECT_EQ(first.address, hub_);
  // The signature hash and the two indexed addresses make three topics. The amount is not indexed,
  // so it is found in the data instead.
  ASSERT_EQ(first.topics.size(), 3u);
  EXPECT_EQ(first.topics[1], Word(recipient_));
  EXPECT_EQ(first.topics[2], Word(Account(0)));  // deposited by the deployer
  EXPECT_EQ(eth::FromBigEndian(first.data),
            eth::BigInt(info_.at("recipientDeposit").as_string().c_str()));
  EXPECT_GT(first.blockNumber, 0u);
  EXPECT_FALSE(first.removed);

  // The log's block and transaction as the node reports them elsewhere.
  auto header = client_->HeaderByNumber(eth::BigInt(first.blockNumber));
  ASSERT_TRUE(header.ok()) << header.err.Message();
  EXPECT_EQ(header.value().hash, first.blockHash);
  auto receipt = client_->TransactionReceipt(first.txHash);
  ASSERT_TRUE(receipt.ok()) << receipt.err.Message();
  EXPECT_EQ(receipt.value().status, 1u);
  EXPECT_EQ(receipt.value().blockNumber, first.blockNumber);
  ASSERT_FALSE(receipt.value().logs.empty());
  bool found = false;
  for (const auto& l : receipt.value().logs) {
    // The log index counts through the whole block, not through one receipt, so the matching entry
    // is searched for and not taken by position.
    if (l.index == first.index) {
      found = true;
      EXPECT_EQ(l.topics, first.topics);
      EXPECT_EQ(l.data, first.data);
      EXPECT_EQ(l.txIndex, first.txIndex);
    }
  }
  EXPECT_TRUE(found);

  // Up to the block before the deposit there is none; "toBlock" is inclusive.
  q.toBlock = eth::BigInt(first.blockNumber - 1);
  EXPECT_TRUE(client_->FilterLogs(q).value().empty());
  // Equal bounds select a single block.
  q.fromBlock = q.toBlock = eth::BigInt(first.blockNumber);
  EXPECT_EQ(client_->FilterLogs(q).value().size(), 1u);
  // An empty topic position matches anything.
  q.topics = {{}, {Word(recipient_)}};
  EXPECT_EQ(client_->FilterLogs(q).value().size(), 1u);
  // The deployer is in the third topic of the deposit, not in the second, so the filter must find
  // nothing: topics match by position.
  q.topics = {{}, {Word(Account(0))}};
  EXPECT_TRUE(client_->FilterLogs(q).value().empty());

  // The deposit balance at the block of the log is exactly the deposit.
  eth::CallMsg call;
  call.from = Account(0);
  call.to = hub_;
  auto selector = eth::Keccak256(std::string_view("balanceOf(address)"));
  call.data.assign(selector.data(), selector.data() + 4);
  eth::Append(call.data, Word(recipient_));
  // The call runs on the state after that block, whatever was mined since. Both sides of the
  // comparison below are the raw 32-byte word of the amount.
  auto then = client_->CallContract(call, eth::BigInt(first.blockNumber));
  ASSERT_TRUE(then.ok()) << then.err.Message();
  EXPECT_EQ(then.value(), first.data);
}

TEST_F(NarvChainTest, EstimateOfATransfer) {
  eth::CallMsg transfer;
  transfer.from = Account(19);
  transfer.to = eth::PrivateKey::Generate().value().ToAddress();
  transfer.value = eth::BigInt(1);
  auto gas = client_->EstimateGas(transfer);
  ASSERT_TRUE(gas.ok()) << gas.err.Message();
  // The recipient is a new address without code, so the transfer costs the bare 21000 gas; with
  // the client's addition the result is 41000.
  EXPECT_EQ(gas.value(), 21000u + 20000u);

  // A call the hub refuses has no estimate: the node's error, nothing added.
  eth::CallMsg refused;
  refused.from = Account(19);
  refused.to = hub_;
  refused.data = {0xde, 0xad, 0xbe, 0xef};
  auto failed = client_->EstimateGas(refused);
  EXPECT_TRUE(failed.err);
}

/// Sends 1 gwei from account `i` signed by `sign` (whose v must be `wantV`
/// or one more), and checks what the node reports of it until it is mined.
template <typename Sign>
void SendTransfer(NarvChainTest& t, std::shared_ptr<IClient>& client, size_t i, Sign sign,
                  const eth::BigInt& wantV) {
  eth::Address from = t.Account(i);
  auto nonce = client->PendingNonceAt(from);
  // A failed ASSERT leaves only this function, not the calling test. The callers do nothing after
  // SendTransfer, so no later step runs on missing values.
  ASSERT_TRUE(nonce.ok()) << nonce.err.Message();
  auto mined = client->NonceAt(from, std::nullopt);
  ASSERT_TRUE(mined.ok()) << mined.err.Message();
  EXPECT_EQ(mined.value(), nonce.value());  // nothing of ours is pending
  auto price = client->SuggestGasPrice();
  ASSERT_TRUE(price.ok()) << price.err.Message();

  eth::Transaction tx;
  tx.nonce = nonce.value();
  // Twice the suggested price keeps the transaction acceptable if the base fee rises before it is
  // mined.
  tx.gasPrice = price.value() * 2;
  tx.gas = 21000;
  // A new recipient starts with nothing, so its balance afterwards must equal the sent value
  // exactly.
  tx.to = eth::PrivateKey::Generate().value().ToAddress();
  tx.value = 1000000000;
  auto signedTx = sign(tx, t.Key(i));
  ASSERT_TRUE(signedTx.ok()) << signedTx.err.Message();
  // The recovery id adds 0 or 1.
  EXPECT_TRUE(signedTx.value().v == wantV || signedTx.value().v == wantV + 1) << signedTx.value().v;
  ASSERT_FALSE(client->SendTransaction(signedTx.value()));
  // The pending count includes both mined and waiting transactions, so this holds whether or not a
  // block arrived in between.
  EXPECT_EQ(client->PendingNonceAt(from).value(), nonce.value() + 1);

  auto receipt = t.AwaitReceipt(signedTx.value().Hash());
  ASSERT_TRUE(receipt.ok()) << receipt.err.Message();
  EXPECT_EQ(receipt.value().status, 1u);
  EXPECT_EQ(receipt.value().txHash, signedTx.value().Hash());
  EXPECT_EQ(receipt.value().gasUsed, 21000u);
  EXPECT_FALSE(receipt.value().contractAddress);

  EXPECT_EQ(client->BalanceAt(*tx.to, std::nullopt).value(), tx.value);
  EXPECT_EQ(client->NonceAt(from, std::nullopt).value(), nonce.value() + 1);
  // The nonce at the block before the receipt's still has the old value, which shows that the
  // block argument is honoured for past state.
  EXPECT_EQ(client->NonceAt(from, eth::BigInt(receipt.value().blockNumber - 1)).value(),
            nonce.value());
  auto back = client->TransactionByHash(signedTx.value().Hash());
  ASSERT_TRUE(back.ok()) << back.err.Message();
  EXPECT_EQ(back.value().first, signedTx.value());
  // The second member tells whether the transaction is pending; after the receipt it must be
  // false.
  EXPECT_FALSE(back.value().second);

  // The same transaction again is refused by the node, with its reason.
  base::Error again = client->SendTransaction(signedTx.value());
  EXPECT_TRUE(again);
  EXPECT_NE(again.Message(), "");
}

TEST_F(NarvChainTest, RawTransferSignedUnderEip155) {
  auto chainId = client_->NetworkID();
  ASSERT_TRUE(chainId.ok()) << chainId.err.Message();
  SendTransfer(
      *this, client_, 19,
      [&](const eth::Transaction& tx, const eth::PrivateKey& key) {
        // The chain id goes into v: 1337 * 2 + 35 = 2709, so v is 2709 or 2710.
        return eth::SignEip155(tx, key, chainId.value());
      },
      /*wantV=*/chainId.value() * 2 + 35);
}

TEST_F(NarvChainTest, RawTransferSignedWithoutChainId) {
  SendTransfer(
      *this, client_, 18,
      [](const eth::Transaction& tx, const eth::PrivateKey& key) {
        // Without a chain id v is 27 or 28. This test has account 18 to itself, so its nonces do
        // not depend on the transfer from account 19.
        return eth::SignHomestead(tx, key);
      },
      /*wantV=*/27);
}

TEST_F(NarvChainTest, LiveLogsOverWebSocket) {
  auto ws = NewEthClient(std::string(info_.at("wsUrl").as_string()), 1000000000);
  ASSERT_TRUE(ws.ok()) << ws.err.Message();
  // With a new target the filter can match only the deposit made below, not one from another test
  // or an earlier run.
  const eth::Address target = eth::PrivateKey::Generate().value().ToAddress();
  eth::FilterQuery q;
  q.addresses = {hub_};
  q.topics = {{eth::Keccak256(std::string_view("Deposited(address,address,uint256)"))},
              {Word(target)}};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<eth::Log> got;
  // The subscription must exist before the transaction is sent, because it delivers new logs only.
  // The callback shares got with the test thread, so both sides hold mu when they touch it.
  auto sub = ws.value()->SubscribeFilterLogs(q, [&](const eth::Log& l) {
    std::lock_guard lock(mu);
    got.push_back(l);
    cv.notify_all();
  });
  ASSERT_TRUE(sub.ok()) << sub.err.Message();

  // depositFor(target) with 1 gwei, from account 17.
  eth::Transaction tx;
  tx.nonce = client_->PendingNonceAt(Account(17)).value();
  tx.gasPrice = client_->SuggestGasPrice().value() * 2;
  tx.to = hub_;
  tx.value = 1000000000;
  auto selector = eth::Keccak256(std::string_view("depositFor(address)"));
  tx.data.assign(selector.data(), selector.data() + 4);
  eth::Append(tx.data, Word(target));
  eth::CallMsg estimate{Account(17), hub_, 0, std::nullopt, tx.value, tx.data};
  auto gas = ws.value()->EstimateGas(estimate);
  ASSERT_TRUE(gas.ok()) << gas.err.Message();
  // The estimate already contains the client's extra 20000 gas, so it is used as the limit
  // unchanged.
  tx.gas = gas.value();
  auto signedTx = eth::SignEip155(tx, Key(17), 1337);
  ASSERT_TRUE(signedTx.ok()) << signedTx.err.Message();
  ASSERT_FALSE(ws.value()->SendTransaction(signedTx.value()));

  std::unique_lock lock(mu);
  // The predicate is checked before the first wait, so a log that arrived before this line is not
  // missed.
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !got.empty(); }));
  EXPECT_EQ(got[0].address, hub_);
  EXPECT_EQ(got[0].txHash, signedTx.value().Hash());
  ASSERT_EQ(got[0].topics.size(), 3u);
  EXPECT_EQ(got[0].topics[2], Word(Account(17)));
  EXPECT_EQ(eth::FromBigEndian(got[0].data), tx.value);
  // The lock is released before the subscription is used again, so a callback that needs mu is not
  // held up by this thread.
  lock.unlock();
  // A timeout of 0 only looks for an error that has already occurred. None means the stream was
  // still healthy before it is ended on purpose.
  EXPECT_FALSE(sub.value()->WaitError(std::chrono::milliseconds(0)));
  sub.value()->Unsubscribe();
  EXPECT_TRUE(sub.value()->Ended());
  EXPECT_EQ(AwaitReceipt(signedTx.value().Hash()).value().status, 1u);
}

TEST_F(NarvChainTest, UnknownTransaction) {
  // The hash of a fixed phrase serves as the hash of a transaction that was never sent. The node's
  // answer is the same "not found" as for one not yet mined.
  eth::Hash nothing = eth::Keccak256(std::string_view("no such transaction"));
  EXPECT_EQ(client_->TransactionReceipt(nothing).err.Message(), "not found");
  EXPECT_EQ(client_->TransactionByHash(nothing).err.Message(), "not found");
}

}  // namespace
}  // namespace ethclient
