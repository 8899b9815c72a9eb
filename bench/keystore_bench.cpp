// Cost of the key file with the parameters the daemon writes (scrypt n = 4096,
// r = 8, p = 6): decrypting one, encrypting one, and storing a new account
// (encrypt, write, decrypt as a check, fsync, rename).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "keystore/key_file.h"
#include "keystore/key_store.h"

namespace {

constexpr std::string_view kPass = "bench pass phrase";

const eth::PrivateKey& Key() {
  static const eth::PrivateKey key = eth::PrivateKey::Generate().value();
  return key;
}

void BM_DecryptKey(benchmark::State& state) {
  const std::string json = keystore::EncryptKey(Key(), kPass).value();
  for (auto _ : state) {
    auto key = keystore::DecryptKey(json, kPass);
    if (!key.ok()) state.SkipWithError(key.err.Message().c_str());
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DecryptKey)->Unit(benchmark::kMillisecond);

void BM_EncryptKey(benchmark::State& state) {
  for (auto _ : state) {
    auto json = keystore::EncryptKey(Key(), kPass);
    if (!json.ok()) state.SkipWithError(json.err.Message().c_str());
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_EncryptKey)->Unit(benchmark::kMillisecond);

void BM_NewAccount(benchmark::State& state) {
  char tmpl[] = "/tmp/quenvar-keystore-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto ks = keystore::KeyStore::Open(dir + "/keystore");
  for (auto _ : state) {
    auto account = ks.value().NewAccount(kPass);
    if (!account.ok()) state.SkipWithError(account.err.Message().c_str());
    benchmark::DoNotOptimize(account);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_NewAccount)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
