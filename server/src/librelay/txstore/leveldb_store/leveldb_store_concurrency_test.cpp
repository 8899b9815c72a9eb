#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "librelay/txstore/leveldb_store/leveldb_store.h"
#include "librelay/txstore/leveldb_store/testing/store_test_util.h"

namespace txstore {
namespace {

// Sixteen threads save their own nonces while reading and updating: every
// save lands, and readers only ever see whole, decodable entries.
TEST(LevelDbTxStoreConcurrency, SixteenThreadsSaveAllLand) {
  constexpr uint64_t kThreads = 16;
  constexpr uint64_t kEach = 64;
  testing::TempDir dir;
  auto clock = std::make_shared<testing::ManualClock>(1000);
  auto store = NewLevelDbTxStore((dir / "db"), clock);
  ASSERT_TRUE(store.ok()) << store.err.Message();

  std::vector<eth::Transaction> txs;
  for (uint64_t n = 0; n < kThreads * kEach; ++n) txs.push_back(testing::SignedTx(n, 1000 + n));

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < kEach; ++i) {
        const eth::Transaction& tx = txs[i * kThreads + t];  // interleaved nonces
        if (store.value()->SaveTransaction(tx)) ++failures;
        if (store.value()->UpdateTransactionByNonce(tx)) ++failures;
        auto first = store.value()->GetFirstTransaction();
        if (first.err || !first.value().has_value()) ++failures;
        if (i % 16 == 0) {
          auto list = store.value()->ListTransactions();
          if (list.err || list.value().empty()) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  auto list = store.value()->ListTransactions();
  ASSERT_TRUE(list.ok()) << list.err.Message();
  ASSERT_EQ(list.value().size(), kThreads * kEach);
  for (uint64_t n = 0; n < list.value().size(); ++n) {
    EXPECT_EQ(list.value()[n].nonce, n);
    EXPECT_EQ(list.value()[n].Hash(), txs[n].Hash());
  }
  ASSERT_FALSE(store.value()->RemoveTransactionsLessThanNonce(kThreads * kEach / 2));
  EXPECT_EQ(store.value()->ListTransactions().value().size(), kThreads * kEach / 2);
}

// A re-send's update racing the pruning of its nonce: the update either
// comes first (and is pruned) or finds no entry. It never writes the entry
// back after the pruning removed it.
TEST(LevelDbTxStoreConcurrency, UpdateCannotResurrectAPrunedEntry) {
  constexpr int kRounds = 3000;
  testing::TempDir dir;
  // Unsynced: the race is in the locking, and thousands of syncs would only
  // slow the rounds down.
  auto store = NewLevelDbTxStore((dir / "db"), nullptr, false);
  ASSERT_TRUE(store.ok()) << store.err.Message();
  auto& s = *store.value();
  const eth::Transaction tx = testing::SignedTx(1);
  const eth::Transaction resent = testing::SignedTx(1, 2000000000);
  int resurrected = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_FALSE(s.SaveTransaction(tx));
    std::atomic<bool> go{false};
    base::Error updateErr, removeErr;
    std::thread updater([&] {
      while (!go) {
      }
      updateErr = s.UpdateTransactionByNonce(resent);
    });
    std::thread pruner([&] {
      while (!go) {
      }
      removeErr = s.RemoveTransactionsLessThanNonce(2);
    });
    go = true;
    updater.join();
    pruner.join();
    ASSERT_FALSE(removeErr) << removeErr.Message();
    if (updateErr) {
      ASSERT_EQ(updateErr.Message(), "Could not find transaction with nonce 1");
    }
    auto list = s.ListTransactions();
    ASSERT_TRUE(list.ok()) << list.err.Message();
    if (!list.value().empty()) {
      ++resurrected;
      ASSERT_FALSE(s.Clear());
    }
  }
  EXPECT_EQ(resurrected, 0) << "of " << kRounds << " rounds";
}

}  // namespace
}  // namespace txstore
