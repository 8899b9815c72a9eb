// Many relay requests at once against the development chain: the nonce lock
// must give every relayCall its own consecutive nonce, and every one must be
// recorded and mined.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>

#include "librelay/relay_server/nonce.h"
#include "librelay/relay_server/testing/chain_relay.h"
#include "librelay/relay_server/testing/engine_test_util.h"
#include "librelay/relay_server/testing/relay_server_test_peer.h"

namespace relay {
namespace {

TEST(RelayChainConcurrency, SixtyFourRequestsFromSixteenThreadsGetConsecutiveNonces) {
  constexpr int kRequests = 64;
  constexpr int kThreads = 16;
  testing::SetNonceCounter(0);
  testing::ChainRelay relay(testing::kEther * 10);
  ASSERT_TRUE(relay.ok()) << relay.error();
  RelayServer& server = *relay.server;
  // 64 senders, each with hub nonce 0.
  auto signedRequests = relay.Requests(kRequests, server.GasPrice());
  ASSERT_TRUE(signedRequests.ok()) << signedRequests.err.Message();
  const auto& requests = signedRequests.value();
  ASSERT_EQ(requests.size(), static_cast<size_t>(kRequests));
  const uint64_t firstNonce = relay.RelayPendingNonce();

  std::vector<base::Partial<std::optional<eth::Transaction>>> results(kRequests);
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kRequests; i = next++) {
        results[i] = server.CreateRelayTransaction(requests[i]);
      }
    });
  }
  for (auto& t : threads) t.join();

  std::vector<uint64_t> nonces;
  std::vector<eth::Transaction> sent;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].err.Message();
    ASSERT_TRUE(results[i].value);
    nonces.push_back(results[i].value->nonce);
    sent.push_back(*results[i].value);
  }
  std::sort(nonces.begin(), nonces.end());
  std::vector<uint64_t> want(kRequests);
  std::iota(want.begin(), want.end(), firstNonce);
  EXPECT_EQ(nonces, want);
  EXPECT_EQ(nonceCounter.load(), firstNonce + kRequests);

  // All recorded, one per nonce, exactly as sent.
  auto stored = relay.store->ListTransactions();
  ASSERT_TRUE(stored.ok()) << stored.err.Message();
  ASSERT_EQ(stored.value().size(), static_cast<size_t>(kRequests));
  std::sort(sent.begin(), sent.end(),
            [](const auto& a, const auto& b) { return a.nonce < b.nonce; });
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(static_cast<const eth::Transaction&>(stored.value()[i]), sent[i]) << i;
  }

  // None lost on the chain: the last nonce mines only after all the others.
  ASSERT_FALSE(testing::RelayServerTestPeer(server).AwaitTransactionMined(sent.back()));
  for (const auto& tx : sent) {
    auto receipt = relay.Mined(tx);
    ASSERT_TRUE(receipt.ok()) << receipt.err.Message();
    EXPECT_EQ(receipt.value().status, 1u) << tx.nonce;
  }
  EXPECT_EQ(relay.RecipientCounter(), kRequests);
}

}  // namespace
}  // namespace relay
