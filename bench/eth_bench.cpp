// Costs of the Ethereum primitives on the relay's path: hashing, signing,
// recovery and the RLP of a typical relayCall transaction.
#include <benchmark/benchmark.h>

#include "eth/keccak.h"
#include "eth/signer.h"
#include "eth/transaction.h"

namespace {

eth::PrivateKey Key() {
  return eth::PrivateKey::FromBytes(eth::Bytes(32, 0x46)).value();
}

/// A relayCall to the hub as the relay sends it: about 600 bytes of call data
/// at 20 gwei.
eth::Transaction RelayCallTx() {
  eth::Transaction tx;
  tx.nonce = 1234;
  tx.gasPrice = eth::BigInt(uint64_t{20'000'000'000});
  tx.gas = 1'200'000;
  tx.to = eth::Address::FromHex("0x254dffcd3277c0b1660f6d42efbb754edababc2b").value();
  tx.data.resize(612);
  for (size_t i = 0; i < tx.data.size(); ++i) tx.data[i] = static_cast<uint8_t>(i * 31 + 7);
  return tx;
}

void BM_Keccak256_1KiB(benchmark::State& state) {
  eth::Bytes data(1024, 0xab);
  for (auto _ : state) benchmark::DoNotOptimize(eth::Keccak256(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Keccak256_1KiB);

void BM_SignEip155(benchmark::State& state) {
  const eth::PrivateKey key = Key();
  eth::Transaction tx = RelayCallTx();
  tx.data.clear();  // a plain transfer, as the engine's own transactions are
  tx.value = eth::BigInt(uint64_t{1'000'000'000'000'000'000});
  for (auto _ : state) {
    auto s = eth::SignEip155(tx, key, 1337);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SignEip155)->Unit(benchmark::kMicrosecond);

void BM_SignHomesteadAndRecoverSender(benchmark::State& state) {
  const eth::PrivateKey key = Key();
  const eth::Transaction tx = RelayCallTx();
  for (auto _ : state) {
    auto s = eth::SignHomestead(tx, key);
    auto from = eth::RecoverSender(s.value());
    benchmark::DoNotOptimize(from);
  }
}
BENCHMARK(BM_SignHomesteadAndRecoverSender)->Unit(benchmark::kMicrosecond);

// The encoder itself: a signed transaction keeps its encoding, so the
// benchmark's copy is stripped of it.
eth::Transaction Unsealed(eth::Transaction tx) {
  tx.encoding = {};
  return tx;
}

void BM_RlpEncodeRelayCall(benchmark::State& state) {
  const eth::Transaction tx = Unsealed(eth::SignHomestead(RelayCallTx(), Key()).value());
  for (auto _ : state) benchmark::DoNotOptimize(tx.EncodeRlp());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tx.EncodeRlp().size()));
}
BENCHMARK(BM_RlpEncodeRelayCall);

// What the store, the send, the log and the reply each paid for the signed
// transaction's bytes and hash before it kept them (fresh), and now (kept).
void BM_EncodeAndHashSignedRelayCall(benchmark::State& state) {
  const eth::Transaction signedTx = eth::SignHomestead(RelayCallTx(), Key()).value();
  const eth::Transaction tx = state.range(0) != 0 ? signedTx : Unsealed(signedTx);
  for (auto _ : state) {
    benchmark::DoNotOptimize(eth::EncodeTransaction(tx));
    benchmark::DoNotOptimize(tx.Hash());
  }
  state.SetLabel(state.range(0) != 0 ? "kept" : "fresh");
}
BENCHMARK(BM_EncodeAndHashSignedRelayCall)->Arg(0)->Arg(1);

void BM_RlpDecodeRelayCall(benchmark::State& state) {
  const eth::Bytes raw = eth::SignHomestead(RelayCallTx(), Key()).value().EncodeRlp();
  for (auto _ : state) benchmark::DoNotOptimize(eth::DecodeTransaction(raw));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_RlpDecodeRelayCall);

}  // namespace

BENCHMARK_MAIN();
