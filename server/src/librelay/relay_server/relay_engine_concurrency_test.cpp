// The nonce lock under contention, against a scripted node that keeps
// reporting the same pending nonce: relay requests and plain sends from many
// threads, while the gas price is refreshed, must never share a nonce.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>

#include "librelay/relay_server/nonce.h"
#include "librelay/relay_server/testing/engine_test_util.h"
#include "librelay/relay_server/testing/fake_node.h"
#include "librelay/relay_server/testing/relay_server_test_peer.h"
#include "librelay/txstore/testing/memory_store.h"

namespace relay {
namespace {

RelayTransactionRequest Request() {
  RelayTransactionRequest r;
  r.EncodedFunction = "0xd09de08a";
  r.Signature = {0x01};
  r.From = eth::Address::FromHex("0x70997970c51812dc3a010c7d01b50e0d17dc79c8").value();
  r.To = eth::Address::FromHex("0xe7f1725e7734ce288f8367e1bb143e90bb3f0512").value();
  r.GasPrice = 1100;
  r.GasLimit = 100000;
  r.RelayMaxNonce = 1000000;
  r.RelayFee = 10;
  r.RelayHubAddress = testing::FakeHubAddress();
  return r;
}

TEST(EngineConcurrency, SendsFromManyThreadsNeverShareANonce) {
  constexpr int kThreads = 12;
  constexpr int kPerThread = 8;
  testing::SetNonceCounter(0);
  testing::FakeNode node;
  auto store = std::make_shared<txstore::testing::MemoryStore>();
  // Two servers of one process share the counter and the lock.
  auto first = testing::NewServerFor(node.Url(), store);
  auto second = testing::NewServerFor(node.Url(), store);
  ASSERT_FALSE(first->RefreshGasPrice());
  ASSERT_FALSE(second->RefreshGasPrice());

  std::atomic<bool> done{false};
  std::thread refresher([&] {
    while (!done) {
      EXPECT_FALSE(first->RefreshGasPrice());
      EXPECT_FALSE(second->RefreshGasPrice());
    }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RelayServer& server = t % 2 ? *first : *second;
      for (int i = 0; i < kPerThread; ++i) {
        auto r = (t + i) % 3 == 0
                     ? testing::RelayServerTestPeer(server).SendPlainTransaction(
                           "SendBalanceToOwner(to=x)", Request().To, 1, 21000, 1100, {})
                     : server.CreateRelayTransaction(Request());
        if (!r.ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  refresher.join();

  EXPECT_EQ(failures.load(), 0);
  std::vector<uint64_t> nonces;
  for (const auto& tx : node.Sent()) nonces.push_back(tx.nonce);
  // Sent in nonce order, since each send holds the lock until recorded.
  std::vector<uint64_t> want(kThreads * kPerThread);
  std::iota(want.begin(), want.end(), 7);
  EXPECT_EQ(nonces, want);
  std::vector<uint64_t> stored;
  for (const auto& tx : store->Saved()) stored.push_back(tx.nonce);
  EXPECT_EQ(stored, want);
  EXPECT_EQ(nonceCounter.load(), 7u + kThreads * kPerThread);
}

}  // namespace
}  // namespace relay
