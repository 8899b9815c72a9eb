// Requests per second and latency of CreateRelayTransaction at concurrency 1
// and 16:
//   - against the development chain (its own, started here with
//     scripts/devchain, unless QUENVAR_DEVCHAIN_INFO names a running one),
//     side by side with the node's own rate for the two requests a send
//     holds the nonce lock for (pending nonce, raw send), measured in the
//     same run;
//   - against a fake node that answers at once, which leaves the relay's own
//     cost per request (client, ABI, signing, store, locking), once with the
//     store's synced writes and once without them.
// Each CreateRelayTransaction row gives the process's user and system CPU
// time per request (getrusage), less the fake node's thread.
//
//   relay_server_bench [--requests N]   N requests per run (default 400)
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/node_oracle.h"
#include "bench_chain.h"
#include "eth/signer.h"
#include "librelay/narv_ethclient/narv_client.h"
#include "librelay/relay_server/nonce.h"
#include "librelay/relay_server/relay_server.h"
#include "librelay/relay_server/testing/chain_relay.h"
#include "librelay/relay_server/testing/fake_node.h"
#include "librelay/txstore/leveldb_store/leveldb_store.h"
#include "measure.h"
#include "utils/log.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  std::string target, operation;
  int concurrency = 0;
  size_t requests = 0;
  size_t failures = 0;
  double perSecond = 0, medianMs = 0, p90Ms = 0;
  double userUs = -1, systemUs = -1;  // CPU per request; negative: not measured
};

using bench::Cpu;

// User and system CPU seconds of this process, less those of its threads
// named `except` (a fake node serving it from inside the process).
Cpu ProcessCpu(const std::string& except) {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  Cpu c{static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6,
        static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6};
  if (except.empty()) return c;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != except) continue;
    const Cpu t = bench::CpuOfStatFile(task.path() / "stat");
    c.user -= t.user;
    c.system -= t.system;
  }
  return c;
}

// One row of figures for `operation` on `target` at `threads`.
Figures Measure(const std::string& target, const std::string& operation, int threads, size_t n,
                const std::function<bool(size_t, int)>& op) {
  bench::Timing t = bench::Measure(threads, n, op);
  Figures f{target, operation, threads, n, t.failures};
  f.perSecond = t.perSecond;
  f.medianMs = t.medianMs;
  f.p90Ms = t.p90Ms;
  return f;
}

void Print(const std::vector<Figures>& rows) {
  std::printf("%-12s %-36s %4s %8s %9s %10s %8s %6s %8s %8s\n", "target", "operation", "conc",
              "requests", "per s", "median ms", "p90 ms", "failed", "user us", "sys us");
  for (const auto& f : rows) {
    std::printf("%-12s %-36s %4d %8zu %9.0f %10.3f %8.3f %6zu", f.target.c_str(),
                f.operation.c_str(), f.concurrency, f.requests, f.perSecond, f.medianMs, f.p90Ms,
                f.failures);
    if (f.userUs >= 0) std::printf(" %8.0f %8.0f", f.userUs, f.systemUs);
    std::printf("\n");
  }
  std::fflush(stdout);
}

// The node's side of one send under the nonce lock: the pending nonce, then
// the raw transaction (signed beforehand), from `threads` accounts of their
// own.
Figures NodePairRate(const std::string& target, const std::string& url, int threads, size_t n,
                     const std::function<eth::PrivateKey(int)>& account, uint64_t chainId) {
  auto client = ethclient::NewEthClient(url, 1000000000).value();
  const eth::BigInt price = client->SuggestGasPrice().value() * 2;
  std::vector<eth::PrivateKey> keys;
  std::vector<std::vector<eth::Transaction>> txs(threads);
  for (int t = 0; t < threads; ++t) {
    keys.push_back(account(t));
    uint64_t nonce = client->PendingNonceAt(keys[t].ToAddress()).value();
    // Threads take requests as they come, so one may take them all.
    for (size_t i = 0; i < n; ++i) {
      eth::Transaction tx;
      tx.nonce = nonce + i;
      tx.gasPrice = price;
      tx.gas = 21000;
      tx.to = eth::Address::RightAligned(eth::Bytes{0x12, 0x34});
      tx.value = 1;
      txs[t].push_back(eth::SignEip155(tx, keys[t], chainId).value());
    }
  }
  std::vector<size_t> used(threads);  // each thread counts its own
  return Measure(target, "node: pending nonce + raw send", threads, n, [&](size_t, int t) {
    if (!client->PendingNonceAt(keys[t].ToAddress()).ok()) return false;
    return !client->SendTransaction(txs[t][used[t]++]);
  });
}

std::vector<Figures> RelayRates(const std::string& target, relay::RelayServer& server,
                                const std::vector<relay::RelayTransactionRequest>& requests,
                                size_t n) {
  std::vector<Figures> out;
  size_t offset = 0;
  // The CPU of the whole process, but for an in-process fake node's thread.
  const std::string except = target.starts_with("fake") ? "fake-node" : "";
  for (int threads : {1, 16}) {
    const Cpu before = ProcessCpu(except);
    out.push_back(Measure(target, "CreateRelayTransaction", threads, n, [&](size_t i, int) {
      return server.CreateRelayTransaction(requests[(offset + i) % requests.size()]).ok();
    }));
    const Cpu after = ProcessCpu(except);
    out.back().userUs = (after.user - before.user) * 1e6 / static_cast<double>(n);
    out.back().systemUs = (after.system - before.system) * 1e6 / static_cast<double>(n);
    offset += n;
  }
  return out;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "relay_server_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = bench::RequestsFlag(argc, argv, 400);
  const std::string source = QUENVAR_BENCH_SOURCE_DIR;
  setenv("QUENVAR_SOURCE_DIR", source.c_str(), 0);
  // The relay logs every request; the figures are about the work, not the
  // terminal.
  utils::SetLogSink([](std::string_view) {});

  std::vector<Figures> rows;

  // ---- the development chain ----------------------------------------------
  bench::BenchChain devchain(source);
  if (devchain.InfoFile().empty()) return Fail(devchain.Error());
  const std::string info = devchain.InfoFile();
  int status = 0;
  {
    relay::testing::ChainRelay chain(relay::testing::kEther * 50, info);
    if (!chain.ok()) {
      status = Fail("chain set-up: " + chain.error());
    } else {
      const std::string url(chain.info.at("rpcUrl").as_string());
      auto requests = chain.Requests(static_cast<int>(2 * n), chain.server->GasPrice());
      if (!requests.ok()) {
        status = Fail("signing requests: " + requests.err.Message());
      } else {
        auto chainRows = RelayRates("devchain", *chain.server, requests.value(), n);
        rows.insert(rows.end(), chainRows.begin(), chainRows.end());
        for (int threads : {1, 16}) {
          rows.push_back(NodePairRate(
              "devchain", url, threads, n,
              [&](int) {
                auto key = eth::PrivateKey::Generate().value();
                auto funded = chain.rpc->Call(
                    "anvil_setBalance",
                    {key.ToAddress().Hex(), eth::ToQuantity(relay::testing::kEther)});
                if (!funded.ok())
                  std::fprintf(stderr, "anvil_setBalance: %s\n", funded.err.Message().c_str());
                return key;
              },
              chain.chainId));
        }
      }
    }
  }
  if (std::string err = devchain.Stop(); !err.empty()) status = Fail(err);

  // ---- a node that answers at once ----------------------------------------
  // With the store's synced writes (as the relay runs), and without them for
  // the comparison: the difference is the cost of the durable record.
  for (bool synced : {true, false}) {
    const std::string target = synced ? "fake" : "fake/nosync";
    relay::testing::FakeNode node;
    char tmpl[] = "/tmp/quenvar-bench-store-XXXXXX";
    if (!mkdtemp(tmpl)) return Fail("mkdtemp failed");
    auto store = txstore::NewLevelDbTxStore(std::string(tmpl) + "/db", nullptr, synced).value();
    auto client = ethclient::NewEthClient(node.Url(), 1000000000).value();
    auto key = eth::PrivateKey::Generate().value();
    auto hub = eth::Address::RightAligned(eth::Bytes{0xab, 0xcd});
    relay::RelayParams params;
    params.Fee = 10;
    params.Url = "http://relay.test";
    params.Port = "8090";
    params.RelayHubAddress = hub;
    params.StakeAmount = relay::testing::kEther;
    params.GasLimit = 100000;
    params.DefaultGasPrice = 1000000000;
    params.GasPricePercent = 10;
    params.UnstakeDelay = 3600;
    params.RegistrationBlockRate = 5800;
    params.EthereumNodeURL = node.Url();
    auto server = relay::NewRelayServerFromParams(params, key, client, store, nullptr).value();
    {
      std::lock_guard lock(relay::nonceLock);
      relay::nonceCounter.store(0);
    }
    if (auto err = server->RefreshGasPrice()) {
      return Fail("RefreshGasPrice: " + err.Message());
    }
    relay::RelayTransactionRequest r;
    r.EncodedFunction = "0xd09de08a";
    r.Signature = eth::Bytes(65, 0x1b);
    r.From = eth::Address::RightAligned(eth::Bytes{0x01});
    r.To = eth::Address::RightAligned(eth::Bytes{0x02});
    r.GasPrice = server->GasPrice();
    r.GasLimit = 100000;
    r.RelayMaxNonce = uint64_t{1} << 40;
    r.RelayFee = 10;
    r.RelayHubAddress = hub;
    auto fakeRows = RelayRates(target, *server, {r}, n * 5);
    rows.insert(rows.end(), fakeRows.begin(), fakeRows.end());
    if (synced) {
      rows.push_back(NodePairRate(
          "fake", node.Url(), 1, n * 5, [](int) { return eth::PrivateKey::Generate().value(); },
          1337));
    }
    (void)store->Close();  // a scratch store, removed next
    std::filesystem::remove_all(tmpl);
  }

  Print(rows);
  return status;
}
