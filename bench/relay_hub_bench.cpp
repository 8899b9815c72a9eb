// Hub binding figures over a node that answers at once, so only the
// binding's own work shows: building it (ABI parse), a view call (pack,
// unpack), a fully set transaction (pack, Homestead signature), and log
// queries read through their iterators (0, 1, 100 logs handed over at once;
// 200 and 1000 fed by a delivery thread). "threads" is the count of this
// process's threads after the run: deliveries must not pile up.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "contract/keyed_transactor.h"
#include "eth/abi/encode.h"
#include "librelay/narv_ethclient/iclient.h"
#include "librelay/relay_hub_sol/relay_hub.h"

namespace {

const eth::Address kHub = eth::Address::RightAligned(eth::Bytes{0xc0, 0xde});
const eth::Address kRelay = eth::Address::RightAligned(eth::Bytes{0x0e, 0x1a});

// Reads the count from Linux's /proc. "Threads:" is eight characters long, and stoi skips the
// blank space after it.
int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  // Reached when the file can't be opened or has no such line, so a reported -1 means the count is
  // unknown.
  return -1;
}

/// Answers every request at once with fixed data and keeps no record.
class InstantNode final : public ethclient::IClient {
 public:
  // Returned for every contract call, whatever was asked, so a benchmark must set it to bytes that
  // its function's outputs can be decoded from.
  eth::Bytes call_answer;
  // FilterLogs ignores the query and returns a copy, so the benchmark must put in only matching
  // logs, and each query's time includes copying them all.
  std::vector<eth::Log> logs;

  base::Result<eth::BigInt> BalanceAt(const eth::Address&,
                                      const std::optional<eth::BigInt>&) override {
    return eth::BigInt(0);
  }
  base::Result<eth::Block> BlockByNumber(const std::optional<eth::BigInt>&) override {
    return eth::Block{};
  }
  base::Result<eth::Bytes> CallContract(const eth::CallMsg&,
                                        const std::optional<eth::BigInt>&) override {
    return call_answer;
  }
  base::Result<eth::Bytes> CodeAt(const eth::Address&, const std::optional<eth::BigInt>&) override {
    // Not empty, so that the address looks like a deployed contract.
    return eth::Bytes{0x60};
  }
  base::Result<uint64_t> EstimateGas(const eth::CallMsg&) override { return uint64_t{100000}; }
  base::Result<std::vector<eth::Log>> FilterLogs(const eth::FilterQuery&) override { return logs; }
  base::Result<eth::Header> HeaderByNumber(const std::optional<eth::BigInt>&) override {
    return eth::Header{};
  }
  base::Result<eth::BigInt> NetworkID() override { return eth::BigInt(1337); }
  base::Result<eth::BigInt> ChainID() override { return eth::BigInt(1337); }
  base::Result<uint64_t> NonceAt(const eth::Address&, const std::optional<eth::BigInt>&) override {
    return uint64_t{0};
  }
  base::Result<eth::Bytes> PendingCodeAt(const eth::Address&) override { return eth::Bytes{0x60}; }
  base::Result<uint64_t> PendingNonceAt(const eth::Address&) override { return uint64_t{0}; }
  // An empty error means success: the transaction is accepted and dropped.
  base::Error SendTransaction(const eth::Transaction&) override { return {}; }
  base::Result<eth::Bytes> StorageAt(const eth::Address&, const eth::Hash&,
                                     const std::optional<eth::BigInt>&) override {
    return eth::Bytes(32);
  }
  base::Result<std::shared_ptr<ethclient::ISubscription>> SubscribeFilterLogs(
      const eth::FilterQuery&, std::function<void(const eth::Log&)>) override {
    return base::Error("notifications not supported");
  }
  base::Result<eth::BigInt> SuggestGasPrice() override { return eth::BigInt(1000000000); }
  base::Result<std::pair<eth::Transaction, bool>> TransactionByHash(const eth::Hash&) override {
    return base::Error("not found");
  }
  base::Result<eth::Receipt> TransactionReceipt(const eth::Hash&) override {
    return base::Error("not found");
  }
};

// The hub shares the node with its caller, who can go on changing the answers through a pointer of
// its own after the hub is built.
std::shared_ptr<relayhub::IRelayHub> Hub(std::shared_ptr<InstantNode> node) {
  return relayhub::NewIRelayHub(kHub, std::move(node)).value();
}

// A fixed key, so that runs sign with the same one.
eth::PrivateKey Key() {
  return eth::PrivateKey::FromBytes(eth::Bytes(32, 0x42)).value();
}

// Each pass also destroys the hub it built, so the figure covers both; the node is made once,
// outside the timing.
void BM_NewIRelayHub(benchmark::State& state) {
  auto node = std::make_shared<InstantNode>();
  for (auto _ : state) {
    auto hub = relayhub::NewIRelayHub(kHub, node);
    benchmark::DoNotOptimize(hub.value().get());
  }
}
BENCHMARK(BM_NewIRelayHub);

void BM_CanRelay(benchmark::State& state) {
  auto node = std::make_shared<InstantNode>();
  auto hub = Hub(node);
  // The base class is named because the filterer base has a contract member as well.
  const auto& fn = *hub->IRelayHubCaller::contract->abi().FindFunction("canRelay");
  // Encoded from the ABI's own output types, so the answer always fits what the binding unpacks:
  // status 0 and empty bytes.
  node->call_answer = eth::abi::EncodeArguments(fn.outputs, {eth::BigInt(0), eth::Bytes{}}).value();
  // ABI encoding pads dynamic bytes to whole 32-byte words: these 600 take 19 words, or 608 bytes,
  // and the 65 of the signature take 3, or 96.
  const eth::Bytes encoded(600, 0xab);
  const eth::Bytes signature(65, 0x1b);
  bind::CallOptions opts;
  opts.From = kRelay;
  for (auto _ : state) {
    auto r = hub->CanRelay(opts, kRelay, kRelay, kRelay, encoded, eth::BigInt(70),
                           eth::BigInt(20000000000), eth::BigInt(1000000), eth::BigInt(3),
                           signature, {});
    benchmark::DoNotOptimize(r.value().Status);
  }
}
BENCHMARK(BM_CanRelay);

void BM_RelayCallFullySet(benchmark::State& state) {
  auto hub = Hub(std::make_shared<InstantNode>());
  // Supplies the sender and the signing; price and gas limit are set once below, and only the
  // nonce changes from pass to pass.
  bind::TransactOptions opts = bind::NewKeyedTransactor(Key());
  opts.GasPrice = eth::BigInt(20000000000);
  opts.GasLimit = 1200000;
  const eth::Bytes encoded(600, 0xab);
  const eth::Bytes signature(65, 0x1b);
  uint64_t nonce = 0;
  for (auto _ : state) {
    // A new nonce each time (0, 1, 2 and so on) makes every pass sign a different transaction.
    opts.Nonce = eth::BigInt(nonce++);
    auto tx =
        hub->RelayCall(opts, kRelay, kRelay, encoded, eth::BigInt(70), eth::BigInt(20000000000),
                       eth::BigInt(1000000), eth::BigInt(3), signature, {});
    benchmark::DoNotOptimize(tx.value().v);
  }
}
BENCHMARK(BM_RelayCallFullySet);

// Fills the node with as many logs as the argument says, then times querying them and reading them
// to the end. The logs are built before the timed loop.
void BM_FilterUnstaked(benchmark::State& state) {
  auto node = std::make_shared<InstantNode>();
  auto hub = Hub(node);
  const auto& ev = *hub->IRelayHubFilterer::contract->abi().FindEvent("Unstaked");
  for (int64_t i = 0; i < state.range(0); ++i) {
    // The relay here is the same one the query below filters on, and the running number makes each
    // log's content different.
    auto enc = eth::abi::EncodeLog(ev, {kRelay, eth::BigInt(i)}).value();
    eth::Log log;
    log.topics = enc.topics;
    log.data = enc.data;
    node->logs.push_back(log);
  }
  // Adds up over all passes, so the rate is in logs, not queries: 50 passes over 100 logs count as
  // 5000 items. With no logs it stays 0.
  int64_t read = 0;
  for (auto _ : state) {
    // The iterator lives for one pass only, so each one is gone before the next query starts and
    // before the threads are counted.
    auto it = hub->FilterUnstaked({}, {kRelay});
    while (it.value()->Next()) ++read;
  }
  state.SetItemsProcessed(read);
  // Taken after the loop, when a delivery thread that outlived its iterator would still show in
  // the count.
  state.counters["threads"] = ThreadCount();
}
BENCHMARK(BM_FilterUnstaked)->Arg(0)->Arg(1)->Arg(100)->Arg(200)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
