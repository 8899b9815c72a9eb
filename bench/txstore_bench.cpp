// The pending transaction store on LevelDB, with about as many entries as a
// busy relay keeps (100), and after a long run of saves and front deletions.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "eth/hex.h"
#include "eth/signer.h"
#include "librelay/txstore/leveldb_store/leveldb_store.h"

namespace {

constexpr uint64_t kEntries = 100;

eth::Transaction SignedTx(uint64_t nonce) {
  static const eth::PrivateKey key =
      eth::PrivateKey::FromBytes(
          eth::DecodeHexNoPrefix("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318")
              .value())
          .value();
  eth::Transaction tx;
  tx.nonce = nonce;
  tx.gasPrice = 1000000000;
  tx.gas = 1000000;
  tx.to = eth::Address::FromHex("0x254dffcd3277c0b1660f6d42efbb754edababc2b").value();
  tx.data = eth::Bytes(420, 0xab);  // about the size of a relayCall
  return eth::SignHomestead(tx, key).value();
}

// A store in a fresh directory, removed at the end.
struct Store {
  Store() {
    char tmpl[] = "/tmp/quenvar-txstore-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    store = txstore::NewLevelDbTxStore((dir / "db").string(), nullptr).value();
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

void BM_SaveTransaction(benchmark::State& state) {
  Store s;
  s.Fill(0, kEntries);
  std::vector<eth::Transaction> txs;
  for (uint64_t i = 0; i < kEntries; ++i) txs.push_back(SignedTx(i));
  uint64_t i = 0;
  for (auto _ : state) {
    if (auto err = s.store->SaveTransaction(txs[i++ % kEntries])) state.SkipWithError("save");
  }
}
BENCHMARK(BM_SaveTransaction);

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

}  // namespace

BENCHMARK_MAIN();
