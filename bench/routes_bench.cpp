// Relayed requests per second and latency (median, p99) of "/relay" end to
// end at concurrency 1 and 16: a real Quenvar daemon on the development
// chain (its own, started here with scripts/devchain, unless
// QUENVAR_DEVCHAIN_INFO names a running one), staked, funded and made ready
// by its own scheduled tasks, each request from a fresh sender over a
// kept-alive connection per client thread. Beside it, in the same run, a
// bare client that makes the same node calls in process without HTTP: the
// gate's balance query, then CreateRelayTransaction of an engine on the same
// chain.
//
//   routes_bench [--requests N]   N requests per run (default 200)
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/node_oracle.h"
#include "base/testing/temp_dir.h"
#include "bench/routes_bench_conn.h"
#include "bench_chain.h"
#include "contract/keyed_transactor.h"
#include "e2e/daemon_process.h"
#include "librelay/relay_server/testing/chain_relay.h"
#include "librelay/relay_server/wire/relay_request_json.h"
#include "measure.h"
#include "utils/log.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  std::string operation;
  int concurrency = 0;
  size_t requests = 0;
  size_t failures = 0;
  double perSecond = 0, medianMs = 0, p99Ms = 0;
};

// One row of figures for `operation` at `threads`.
Figures Measure(const std::string& operation, int threads, size_t n,
                const std::function<bool(size_t, int)>& op) {
  bench::Timing t = bench::Measure(threads, n, op);
  Figures f{operation, threads, n, t.failures};
  f.perSecond = t.perSecond;
  f.medianMs = t.medianMs;
  f.p99Ms = t.p99Ms;
  return f;
}

std::string JsonText(const std::string& body, const char* key) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object() || !v.as_object().contains(key)) return "";
  const auto& x = v.at(key);
  return x.is_string() ? std::string(x.as_string()) : boost::json::serialize(x);
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "routes_bench: %s\n", what.c_str());
  return 1;
}

// The run against one chain; the figures, or the reason it could not run.
base::Result<std::vector<Figures>> Run(const std::string& info, size_t n) {
  relay::testing::ChainRelay chain(relay::testing::kEther * 50, info);
  if (!chain.ok()) return base::Error("chain set-up: " + chain.error());
  const std::string url(chain.info.at("rpcUrl").as_string());

  // The daemon, its standard error drained on a thread of its own so that
  // its log never blocks it.
  testutil::TempDir work;
  const int port = e2e::FreePort();
  e2e::DaemonOptions o;
  o.cwd = work.Path();
  const char* path = std::getenv("PATH");
  o.env = {{"PATH", path ? path : "/usr/bin:/bin"}, {"PWD", work.Path()}};
  // Metrics and the admin listener on when the benchmark's environment asks.
  if (const char* admin = std::getenv("QUENVAR_ADMIN_ADDR")) o.env["QUENVAR_ADMIN_ADDR"] = admin;
  o.args = {"-EthereumNodeUrl",
            url,
            "-RelayHubAddress",
            chain.hub.Hex(),
            "-Workdir",
            work.Path(),
            "-Port",
            std::to_string(port),
            "-Url",
            "http://127.0.0.1:" + std::to_string(port),
            "-ShortSleep",
            "-GasPricePercent",
            "-50"};
  e2e::Daemon daemon(o);
  if (!daemon.WaitForLine("Quenvar started.Listening on port:") || daemon.WaitListening().empty()) {
    return base::Error("the daemon did not start: " + daemon.Stderr());
  }
  std::thread drain([&] { (void)daemon.WaitForLine("\x01 never logged", std::chrono::hours(24)); });
  struct Stop {
    e2e::Daemon& d;
    std::thread& t;
    ~Stop() {
      ::kill(d.Pid(), SIGKILL);  // the drain ends at the end of its output
      t.join();
    }
  } stop{daemon, drain};

  bench::Conn probe(port);
  auto relayAddress =
      eth::AddressFromJson(JsonText(probe.Request("GET", "/getaddr", ""), "RelayServerAddress"));
  if (relayAddress.err) return base::Error("no relay address from /getaddr");
  bind::TransactOptions stake = bind::NewKeyedTransactor(chain.owner);
  stake.Value = relay::testing::kEther;
  auto staked = chain.hubBinding->Stake(stake, relayAddress.value(), eth::BigInt(3600));
  if (staked.err) return staked.err;
  if (auto mined = chain.Mined(staked.value()); mined.err) return mined.err;
  auto funded = chain.rpc->Call("anvil_setBalance", {relayAddress.value().Hex(),
                                                     eth::ToQuantity(relay::testing::kEther * 10)});
  if (funded.err) return funded.err;
  auto deadline = Clock::now() + std::chrono::seconds(120);
  eth::BigInt daemonPrice;
  while (JsonText(probe.Request("GET", "/getaddr", ""), "Ready") != "true") {
    if (Clock::now() > deadline) return base::Error("the daemon was not ready within 120 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  daemonPrice = eth::BigInt(JsonText(probe.Request("GET", "/getaddr", ""), "MinGasPrice"));

  // The node suggests the price its recent blocks paid, and the daemon
  // refreshes its own from that suggestion every 100 ms. Requests that pay
  // the daemon's price with a markup would raise the next suggestion above
  // what they pay and be refused one block later; so here the daemon asks
  // half the suggestion (-GasPricePercent -50), and the requests offer
  // twice the higher of the two relays' first prices.
  const eth::BigInt price = std::max(daemonPrice, chain.server->GasPrice()) * 2;
  boost::json::object q{
      {"chainId", chain.chainId},
      {"hub", chain.hub.Hex()},
      {"relay", relayAddress.value().Hex()},
      {"to", chain.recipient.Hex()},
      {"fee", 70},
      {"gasPrice", eth::ToDecimal(price)},
      {"gasLimit", 100000},
      {"relayMaxNonce", 1000000},
      {"count", 2 * n},
  };
  auto signedForDaemon =
      testutil::RunNodeOracle(relay::testing::kRelayOracle, boost::json::object{{"requests", q}});
  if (signedForDaemon.err) return signedForDaemon.err;
  std::vector<std::string> bodies;
  for (const auto& item : signedForDaemon.value().at("requests").as_array()) {
    const auto& r = item.as_object();
    relay::RelayTransactionRequest req;
    req.EncodedFunction = std::string(r.at("encodedFunction").as_string());
    req.Signature = eth::DecodeHex(r.at("signature").as_string()).value();
    req.From = eth::AddressFromJson(r.at("from").as_string()).value();
    req.To = chain.recipient;
    req.GasPrice = price;
    req.GasLimit = 100000;
    req.RelayMaxNonce = 1000000;
    req.RelayFee = 70;
    req.RelayHubAddress = chain.hub;
    bodies.push_back(relay::EncodeRelayTransactionRequest(req));
  }
  auto bare = chain.Requests(static_cast<int>(2 * n), price);
  if (bare.err) return bare.err;

  std::vector<Figures> rows;
  size_t offset = 0;
  for (int threads : {1, 16}) {
    std::vector<std::unique_ptr<bench::Conn>> conns;
    for (int t = 0; t < threads; ++t) conns.push_back(std::make_unique<bench::Conn>(port));
    std::mutex mu;
    std::string firstRefusal;
    rows.push_back(Measure("daemon: POST /relay", threads, n, [&](size_t i, int t) {
      std::string reply = conns[t]->Request("POST", "/relay", bodies[offset + i]);
      if (!JsonText(reply, "hash").empty()) return true;
      std::lock_guard lock(mu);
      if (firstRefusal.empty()) firstRefusal = reply.empty() ? "(no reply)" : reply;
      return false;
    }));
    if (!firstRefusal.empty()) {
      std::fprintf(stderr, "routes_bench: first refused request: %s\n", firstRefusal.c_str());
    }
    rows.push_back(
        Measure("bare: Balance + CreateRelayTransaction", threads, n, [&](size_t i, int) {
          if (chain.server->Balance().err) return false;
          return chain.server->CreateRelayTransaction(bare.value()[offset + i]).ok();
        }));
    offset += n;
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = bench::RequestsFlag(argc, argv, 200);
  const std::string source = QUENVAR_BENCH_SOURCE_DIR;
  setenv("QUENVAR_SOURCE_DIR", source.c_str(), 0);
  // The in-process engine logs every request; the figures are about the
  // work, not the terminal (the daemon's log goes to a pipe that is read).
  utils::SetLogSink([](std::string_view) {});

  bench::BenchChain devchain(source);
  if (devchain.InfoFile().empty()) return Fail(devchain.Error());
  const std::string info = devchain.InfoFile();
  int status = 0;
  auto rows = Run(info, n);
  if (rows.err) status = Fail(rows.err.Message());
  if (std::string err = devchain.Stop(); !err.empty()) status = Fail(err);
  if (rows.err) return status;

  std::printf("%-40s %4s %8s %9s %10s %8s %6s\n", "operation", "conc", "requests", "per s",
              "median ms", "p99 ms", "failed");
  for (const auto& f : rows.value()) {
    std::printf("%-40s %4d %8zu %9.1f %10.3f %8.3f %6zu\n", f.operation.c_str(), f.concurrency,
                f.requests, f.perSecond, f.medianMs, f.p99Ms, f.failures);
  }
  const auto& r = rows.value();
  for (size_t i = 0; i + 1 < r.size(); i += 2) {
    std::printf("concurrency %2d: daemon / bare = %.2f\n", r[i].concurrency,
                r[i].perSecond / r[i + 1].perSecond);
  }
  return status;
}
