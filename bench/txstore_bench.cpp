// The pending transaction store on LevelDB, with about as many entries as a
// busy relay keeps (100), and after a long run of saves and front deletions.
// Saves are timed synced (as the relay writes) beside unsynced, by one writer
// and by 16 at once; and LevelDB's own synced put by 16 writers without the
// store's lock, which LevelDB groups into shared syncs: the most a group
// commit in the store could gain.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "eth/hex.h"
#include "eth/signer.h"
#include "librelay/txstore/leveldb_store/leveldb_store.h"
#include "librelay/txstore/leveldb_store/testing/store_test_util.h"

namespace {

constexpr uint64_t kEntries = 100;

eth::Transaction SignedTx(uint64_t nonce) {
  eth::Transaction tx;
  tx.nonce = nonce;
  tx.gasPrice = 1000000000;
  tx.gas = 1000000;
  tx.to = eth::Address::FromHex("0x254dffcd3277c0b1660f6d42efbb754edababc2b").value();
  tx.data = eth::Bytes(420, 0xab);  // about the size of a relayCall
  return txstore::testing::SignWithTestKey(tx);
}

// A store in a fresh directory, removed at the end. The work directory's
// file system, not /tmp (often a RAM disk where a sync costs nothing), unless
// QUENVAR_BENCH_DIR names another.
struct Store {
  explicit Store(bool synced = true) {
    const char* base = std::getenv("QUENVAR_BENCH_DIR");
    std::string tmpl =
        std::string(base ? base : QUENVAR_BENCH_DEFAULT_DIR) + "/txstore-bench-XXXXXX";
    std::filesystem::create_directories(std::filesystem::path(tmpl).parent_path());
    dir = mkdtemp(tmpl.data());
    store = txstore::NewLevelDbTxStore((dir / "db").string(), nullptr, synced).value();
  }
  ~Store() {
    (void)store->Close();  // a scratch store, removed next
    std::filesystem::remove_all(dir);
  }
  void Fill(uint64_t from, uint64_t n) {
    for (uint64_t i = from; i < from + n; ++i) {
      if (auto err = store->SaveTransaction(SignedTx(i))) {
        std::fprintf(stderr, "SaveTransaction: %s\n", err.Message().c_str());
        std::abort();
      }
    }
  }
  std::filesystem::path dir;
  std::shared_ptr<txstore::LevelDbTxStore> store;
};

// One store per mode for all threads of a run; made once, before any thread
// times anything (a function-local static is made under a lock).
Store& Shared(bool synced) {
  static Store syncedStore(true);
  static Store unsyncedStore(false);
  return synced ? syncedStore : unsyncedStore;
}

const std::vector<eth::Transaction>& Transactions() {
  static const std::vector<eth::Transaction> txs = [] {
    std::vector<eth::Transaction> out;
    for (uint64_t i = 0; i < 16 * kEntries; ++i) out.push_back(SignedTx(i));
    return out;
  }();
  return txs;
}

// Each thread writes nonces of its own, over and over.
void SaveBy(benchmark::State& state, bool synced) {
  Store& s = Shared(synced);
  const auto& txs = Transactions();
  const uint64_t base = static_cast<uint64_t>(state.thread_index()) * kEntries;
  uint64_t i = 0;
  for (auto _ : state) {
    if (auto err = s.store->SaveTransaction(txs[base + i++ % kEntries])) {
      state.SkipWithError("save");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SaveTransactionSynced(benchmark::State& state) {
  SaveBy(state, true);
}
BENCHMARK(BM_SaveTransactionSynced)->Threads(1)->Threads(16)->UseRealTime();

void BM_SaveTransactionUnsynced(benchmark::State& state) {
  SaveBy(state, false);
}
BENCHMARK(BM_SaveTransactionUnsynced)->Threads(1)->Threads(16)->UseRealTime();

// The send path's record and its undo (a node refusal), synced.
void BM_ReplaceAndRestoreSynced(benchmark::State& state) {
  Store s(true);
  s.Fill(0, kEntries);
  const eth::Transaction tx = SignedTx(kEntries);
  for (auto _ : state) {
    auto prior = s.store->ReplaceTransaction(tx);
    if (prior.err || s.store->RestoreEntry(prior.value())) state.SkipWithError("replace");
  }
}
BENCHMARK(BM_ReplaceAndRestoreSynced)->UseRealTime();

// LevelDB's synced put by concurrent writers without the store's lock: the
// writers queue and the first writes the others' batches with its own, one
// sync for all.
void BM_LevelDbSyncedPutNoStoreLock(benchmark::State& state) {
  Store& s = Shared(true);
  const auto& txs = Transactions();
  const uint64_t base = static_cast<uint64_t>(state.thread_index()) * kEntries;
  leveldb::WriteOptions synced;
  synced.sync = true;
  const std::string value(200, 'x');
  uint64_t i = 0;
  for (auto _ : state) {
    auto key = txstore::NonceKey(txs[base + i++ % kEntries].nonce + (uint64_t{1} << 40));
    leveldb::Slice k(reinterpret_cast<const char*>(key.data()), key.size());
    if (!s.store->Db()->Put(synced, k, value).ok()) state.SkipWithError("put");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LevelDbSyncedPutNoStoreLock)->Threads(1)->Threads(16)->UseRealTime();

void BM_GetFirstTransaction(benchmark::State& state) {
  Store s;
  s.Fill(0, kEntries);
  for (auto _ : state) {
    auto first = s.store->GetFirstTransaction();
    if (first.err) state.SkipWithError("get first");
    benchmark::DoNotOptimize(first);
  }
}
BENCHMARK(BM_GetFirstTransaction);

// The maintenance pattern of a long run: many entries saved and deleted from
// the front, so the first live key lies behind deletion markers until
// LevelDB compacts them away.
void BM_GetFirstTransactionAfterChurn(benchmark::State& state) {
  Store s;
  const auto churn = static_cast<uint64_t>(state.range(0));
  s.Fill(0, churn + kEntries);
  if (auto err = s.store->RemoveTransactionsLessThanNonce(churn)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto first = s.store->GetFirstTransaction();
    if (first.err || !first.value() || first.value()->nonce != churn)
      state.SkipWithError("get first");
    benchmark::DoNotOptimize(first);
  }
}
BENCHMARK(BM_GetFirstTransactionAfterChurn)->Arg(1000)->Arg(10000);

void BM_ListTransactions(benchmark::State& state) {
  Store s;
  s.Fill(0, kEntries);
  for (auto _ : state) {
    auto list = s.store->ListTransactions();
    if (list.err || list.value().size() != kEntries) state.SkipWithError("list");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListTransactions);

// What each send reads now: the entries from the next nonce on, of which a
// relay whose counter is ahead of the store has none (before, it read the
// whole list above).
void BM_ListTransactionsFromNext(benchmark::State& state) {
  Store s;
  s.Fill(0, kEntries);
  for (auto _ : state) {
    auto list = s.store->ListTransactionsFrom(kEntries);
    if (list.err || !list.value().empty()) state.SkipWithError("list from");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListTransactionsFromNext);

}  // namespace

BENCHMARK_MAIN();
