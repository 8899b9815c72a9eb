// Relayed requests per second and latency (median, p99) of "/relay" end to
// end at concurrency 1 and 16, with the node 0, 10 and 50 ms away (each way,
// through a local delaying proxy): a real Quenvar daemon on the development
// chain (its own, started here with scripts/devchain, unless
// QUENVAR_DEVCHAIN_INFO names a running one), staked, funded and made ready
// by its own scheduled tasks, each request from a fresh sender over a
// kept-alive connection per client thread. Beside it, in the same run,
// through a proxy of its own, a bare client that makes the node calls a
// relayed request needs, as few times as they can go: the relay's balance
// and the hub's four view calls in one batch, then the pending nonce and
// the send (one at a time, as the relay's nonce lock has it). For each row:
// the HTTP requests the proxy passed per relayed request (at concurrency 1,
// the sequential round trips), and for the daemon its CPU time per request
// (user and system, from /proc/<pid>/stat); for the daemon, what its
// scheduled tasks do meanwhile (measured idle, requests at each delay and
// CPU) is subtracted.
//
// Then a second daemon and a second bare client, each on an instant node of
// its own (bench/instant_node.h: the relayed request's calls answered at
// once), give the daemon's own latency and CPU. With
// QUENVAR_COMPARE_DAEMON naming another build's Quenvar executable, that
// daemon runs beside this one on the same chain, and the two take turns at
// concurrency 16 with the node 0 ms away (3 rounds each, medians printed).
// For a profiler: the instant node's daemon pid is printed before its rows,
// QUENVAR_BENCH_INSTANT_DAEMON names an executable to run in its place (a
// wrapper that starts it under valgrind, say), and QUENVAR_BENCH_HOLD_SECONDS
// keeps it alive that long after its rows.
//
//   routes_bench [--requests N] [--instant-only]
//       N requests per run at 0 ms and on the instant node (default 200;
//       N/2 at 10 ms, N/5 at 50 ms); --instant-only: the instant node's rows
//       alone (and the comparison, if asked for)
#include <signal.h>
#include <stdlib.h>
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
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/testing/node_oracle.h"
#include "base/testing/temp_dir.h"
#include "bench/delay_proxy.h"
#include "bench/instant_node.h"
#include "bench/routes_bench_conn.h"
#include "bench_chain.h"
#include "contract/keyed_transactor.h"
#include "contract/values.h"
#include "e2e/daemon_process.h"
#include "librelay/relay_server/relay_request.h"
#include "librelay/relay_server/testing/chain_relay.h"
#include "librelay/relay_server/wire/relay_request_json.h"
#include "measure.h"
#include "rpc/client.h"
#include "utils/log.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  std::string operation;
  int delayMs = 0;
  int concurrency = 0;
  size_t requests = 0;
  size_t failures = 0;
  double perSecond = 0, medianMs = 0, p99Ms = 0;
  double tripsPerRequest = 0;
  double userUs = -1, systemUs = -1;  // per request; negative: not measured
};

using bench::Cpu;
Cpu CpuOf(pid_t pid) {
  return bench::CpuOfStatFile("/proc/" + std::to_string(pid) + "/stat");
}

// One row of figures for `operation` at `threads`.
Figures Measure(const std::string& operation, int threads, size_t n,
                const std::function<bool(size_t, int)>& op) {
  bench::Timing t = bench::Measure(threads, n, op);
  Figures f;
  f.operation = operation;
  f.concurrency = threads;
  f.requests = n;
  f.failures = t.failures;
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

// A client that makes a relayed request's node calls itself, as few times
// as they can go: the relay's balance and the hub's four view calls in one
// batch, then, one request at a time, the pending nonce and the signed
// relayCall. It judges no answer beyond the node's errors.
class BareClient {
 public:
  BareClient(relay::testing::ChainRelay& chain, std::shared_ptr<rpc::Client> rpc)
      : chain_(chain),
        rpc_(std::move(rpc)),
        contract_(chain.hubBinding->IRelayHubCaller::contract) {}

  bool Relay(const relay::RelayTransactionRequest& r) {
    const eth::Address relay = chain_.relayKey.ToAddress();
    auto data = relay::DecodeEncodedFunction(r.EncodedFunction);
    if (!data.ok()) return Failed(data.err);
    using bind::ToValue;
    const std::vector<std::pair<const char*, std::vector<eth::abi::Value>>> views = {
        {"canRelay",
         {ToValue(relay), ToValue(r.From), ToValue(r.To), ToValue(data.value()),
          ToValue(r.RelayFee), ToValue(r.GasPrice), ToValue(r.GasLimit), ToValue(r.RecipientNonce),
          ToValue(r.Signature), ToValue(r.ApprovalData)}},
        {"requiredGas", {ToValue(r.GasLimit)}},
        {"maxPossibleCharge", {ToValue(r.GasLimit), ToValue(r.GasPrice), ToValue(r.RelayFee)}},
        {"balanceOf", {ToValue(r.To)}},
    };
    std::vector<rpc::BatchRequest> batch;
    batch.push_back({"eth_getBalance", {relay.Hex(), "latest"}});
    for (const auto& [name, args] : views) {
      auto packed = contract_->Pack(name, args);
      if (!packed.ok()) return Failed(packed.err);
      boost::json::object call{
          {"from", relay.Hex()}, {"to", chain_.hub.Hex()}, {"data", eth::Hex(packed.value().data)}};
      batch.push_back({"eth_call", {call, "latest"}});
    }
    auto answers = rpc_->CallBatch(std::move(batch));
    for (const auto& a : answers) {
      if (!a.ok()) return Failed(a.err);
    }
    auto gasWord = eth::DecodeHex(answers[2].value().as_string());
    if (!gasWord.ok()) return Failed(gasWord.err);
    const uint64_t gasLimit = eth::LowUint64(eth::FromBigEndian(gasWord.value()));
    auto call = contract_->Pack(
        "relayCall", {ToValue(r.From), ToValue(r.To), ToValue(data.value()), ToValue(r.RelayFee),
                      ToValue(r.GasPrice), ToValue(r.GasLimit), ToValue(r.RecipientNonce),
                      ToValue(r.Signature), ToValue(r.ApprovalData)});
    if (!call.ok()) return Failed(call.err);
    std::lock_guard lock(nonceMu_);
    auto nonce = rpc_->Call("eth_getTransactionCount", {relay.Hex(), "pending"});
    if (!nonce.ok()) return Failed(nonce.err);
    eth::Transaction tx;
    tx.nonce = eth::Uint64FromQuantity(std::string(nonce.value().as_string())).value();
    tx.gasPrice = r.GasPrice;
    tx.gas = gasLimit;
    tx.to = chain_.hub;
    tx.value = 0;
    tx.data = std::move(call.value().data);
    auto signedTx = signer_.Signer(eth::SigningScheme::Homestead, relay, std::move(tx));
    if (!signedTx.ok()) return Failed(signedTx.err);
    auto raw = eth::EncodeTransaction(signedTx.value());
    if (!raw.ok()) return Failed(raw.err);
    auto sent = rpc_->Call("eth_sendRawTransaction", {eth::Hex(raw.value())});
    if (!sent.ok()) return Failed(sent.err);
    return true;
  }

  std::string FirstError() {
    std::lock_guard lock(errMu_);
    return firstError_;
  }

 private:
  bool Failed(const base::Error& err) {
    std::lock_guard lock(errMu_);
    if (firstError_.empty()) firstError_ = err.Message();
    return false;
  }

  relay::testing::ChainRelay& chain_;
  const std::shared_ptr<rpc::Client> rpc_;
  const std::shared_ptr<const bind::BoundContract> contract_;
  const bind::TransactOptions signer_ = bind::NewKeyedTransactor(chain_.relayKey);
  std::mutex nonceMu_;
  std::mutex errMu_;
  std::string firstError_;
};

// A daemon of this build (or an older one's) on a node, staked, funded and
// ready, with requests signed for it; its standard error drained on a
// thread of its own so that its log never blocks it.
struct RelayDaemon {
  std::string name;
  testutil::TempDir work;
  int port = 0;
  std::unique_ptr<e2e::Daemon> daemon;
  std::thread drain;
  eth::Address address;
  std::vector<std::string> bodies;
  size_t used = 0;
  double idleUser = 0, idleSystem = 0;  // CPU seconds per second when idle

  ~RelayDaemon() {
    if (daemon) ::kill(daemon->Pid(), SIGKILL);  // the drain ends at the end of its output
    if (drain.joinable()) drain.join();
  }
};

base::Result<std::unique_ptr<RelayDaemon>> StartDaemon(const std::string& name,
                                                       const std::string& nodeUrl,
                                                       const std::string& path,
                                                       const eth::Address& hub) {
  auto r = std::make_unique<RelayDaemon>();
  r->name = name;
  r->port = e2e::FreePort();
  e2e::DaemonOptions o;
  o.path = path;
  o.cwd = r->work.Path();
  const char* env = std::getenv("PATH");
  o.env = {{"PATH", env ? env : "/usr/bin:/bin"}, {"PWD", r->work.Path()}};
  // Metrics and the admin listener on when the benchmark's environment asks.
  if (const char* admin = std::getenv("QUENVAR_ADMIN_ADDR")) o.env["QUENVAR_ADMIN_ADDR"] = admin;
  o.args = {"-EthereumNodeUrl",
            nodeUrl,
            "-RelayHubAddress",
            hub.Hex(),
            "-Workdir",
            r->work.Path(),
            "-Port",
            std::to_string(r->port),
            "-Url",
            "http://127.0.0.1:" + std::to_string(r->port),
            "-ShortSleep",
            "-GasPricePercent",
            "-50"};
  r->daemon = std::make_unique<e2e::Daemon>(o);
  if (!r->daemon->WaitForLine("Quenvar started.Listening on port:") ||
      r->daemon->WaitListening().empty()) {
    return base::Error(name + ": the daemon did not start: " + r->daemon->Stderr());
  }
  e2e::Daemon* d = r->daemon.get();
  r->drain =
      std::thread([d] { (void)d->WaitForLine("\x01 never logged", std::chrono::hours(24)); });
  bench::Conn probe(r->port);
  auto address =
      eth::AddressFromJson(JsonText(probe.Request("GET", "/getaddr", ""), "RelayServerAddress"));
  if (address.err) return base::Error(name + ": no relay address from /getaddr");
  r->address = address.value();
  return r;
}

// Stakes and funds the relay, and waits until it is ready; its price.
base::Result<eth::BigInt> MakeReady(relay::testing::ChainRelay& chain, RelayDaemon& r) {
  bind::TransactOptions stake = bind::NewKeyedTransactor(chain.owner);
  stake.Value = relay::testing::kEther;
  auto staked = chain.hubBinding->Stake(stake, r.address, eth::BigInt(3600));
  if (staked.err) return staked.err;
  if (auto mined = chain.Mined(staked.value()); mined.err) return mined.err;
  auto funded = chain.rpc->Call("anvil_setBalance",
                                {r.address.Hex(), eth::ToQuantity(relay::testing::kEther * 10)});
  if (funded.err) return funded.err;
  bench::Conn probe(r.port);
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (JsonText(probe.Request("GET", "/getaddr", ""), "Ready") != "true") {
    if (Clock::now() > deadline) return base::Error(r.name + ": not ready within 120 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return eth::BigInt(JsonText(probe.Request("GET", "/getaddr", ""), "MinGasPrice"));
}

// `count` requests signed for the relay, offering `price`.
base::Error SignFor(relay::testing::ChainRelay& chain, RelayDaemon& r, const eth::BigInt& price,
                    size_t count) {
  boost::json::object q{
      {"chainId", chain.chainId},
      {"hub", chain.hub.Hex()},
      {"relay", r.address.Hex()},
      {"to", chain.recipient.Hex()},
      {"fee", 70},
      {"gasPrice", eth::ToDecimal(price)},
      {"gasLimit", 100000},
      {"relayMaxNonce", 1000000},
      {"count", count},
  };
  auto signedForDaemon =
      testutil::RunNodeOracle(relay::testing::kRelayOracle, boost::json::object{{"requests", q}});
  if (signedForDaemon.err) return signedForDaemon.err;
  for (const auto& item : signedForDaemon.value().at("requests").as_array()) {
    const auto& j = item.as_object();
    relay::RelayTransactionRequest req;
    req.EncodedFunction = std::string(j.at("encodedFunction").as_string());
    req.Signature = eth::DecodeHex(j.at("signature").as_string()).value();
    req.From = eth::AddressFromJson(j.at("from").as_string()).value();
    req.To = chain.recipient;
    req.GasPrice = price;
    req.GasLimit = 100000;
    req.RelayMaxNonce = 1000000;
    req.RelayFee = 70;
    req.RelayHubAddress = chain.hub;
    r.bodies.push_back(relay::EncodeRelayTransactionRequest(req));
  }
  return {};
}

// The daemon's own CPU rate when idle (its scheduled tasks, every 100 ms).
void MeasureIdle(RelayDaemon& r) {
  const Cpu idle0 = CpuOf(r.daemon->Pid());
  const auto idleStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Cpu idle1 = CpuOf(r.daemon->Pid());
  const double seconds = std::chrono::duration<double>(Clock::now() - idleStart).count();
  r.idleUser = (idle1.user - idle0.user) / seconds;
  r.idleSystem = (idle1.system - idle0.system) / seconds;
}

// Node requests per second that the daemon's scheduled tasks make alone.
double IdleTripsPerSecond(const std::function<uint64_t()>& trips) {
  const uint64_t idleTrips0 = trips();
  const auto idleTripsStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return static_cast<double>(trips() - idleTrips0) /
         std::chrono::duration<double>(Clock::now() - idleTripsStart).count();
}

// `count` relayed requests at `threads` over kept-alive connections: the
// figures, with the node requests counted by `trips` and the daemon's CPU,
// each less what its scheduled tasks take meanwhile.
Figures MeasureDaemon(const std::string& operation, RelayDaemon& r, int threads, size_t count,
                      const std::function<uint64_t()>& trips, double idleTripsPerSecond) {
  std::vector<std::unique_ptr<bench::Conn>> conns;
  for (int t = 0; t < threads; ++t) conns.push_back(std::make_unique<bench::Conn>(r.port));
  std::mutex mu;
  std::string firstRefusal;
  const size_t offset = r.used;
  r.used += count;
  const uint64_t trips0 = trips();
  const Cpu cpu0 = CpuOf(r.daemon->Pid());
  const auto start = Clock::now();
  Figures d = Measure(operation, threads, count, [&](size_t i, int t) {
    std::string reply = conns[t]->Request("POST", "/relay", r.bodies.at(offset + i));
    if (!JsonText(reply, "hash").empty()) return true;
    std::lock_guard lock(mu);
    if (firstRefusal.empty()) firstRefusal = reply.empty() ? "(no reply)" : reply;
    return false;
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const Cpu cpu1 = CpuOf(r.daemon->Pid());
  d.tripsPerRequest =
      (static_cast<double>(trips() - trips0) - idleTripsPerSecond * seconds) / count;
  d.userUs = (cpu1.user - cpu0.user - r.idleUser * seconds) * 1e6 / count;
  d.systemUs = (cpu1.system - cpu0.system - r.idleSystem * seconds) * 1e6 / count;
  if (!firstRefusal.empty()) {
    std::fprintf(stderr, "routes_bench: %s: first refused request: %s\n", r.name.c_str(),
                 firstRefusal.c_str());
  }
  return d;
}

// The instant node's daemon: QUENVAR_BENCH_INSTANT_DAEMON names another
// executable (a profiler's wrapper script, say) that runs it.
std::string InstantDaemonPath() {
  const char* path = std::getenv("QUENVAR_BENCH_INSTANT_DAEMON");
  return path ? path : "";
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The run against one chain; the figures, or the reason it could not run.
// `older` names another build's daemon to compare with at concurrency 16
// (none: no comparison).
base::Result<std::vector<Figures>> Run(const std::string& info, size_t n, const std::string& older,
                                       bool instantOnly) {
  relay::testing::ChainRelay chain(relay::testing::kEther * 50, info);
  if (!chain.ok()) return base::Error("chain set-up: " + chain.error());
  const std::string chainUrl(chain.info.at("rpcUrl").as_string());
  const auto colon = chainUrl.rfind(':');
  const uint16_t chainPort = static_cast<uint16_t>(std::stoi(chainUrl.substr(colon + 1)));
  // Each daemon and the bare client reach the node through a proxy or an
  // instant node of their own, which counts their requests apart.
  bench::DelayProxy daemonProxy(chainPort);
  bench::DelayProxy bareProxy(chainPort);
  bench::DelayProxy olderProxy(chainPort);
  bench::InstantNode daemonInstant(chainUrl);
  bench::InstantNode bareInstant(chainUrl);
  auto proxyUrl = [](const bench::DelayProxy& p) {
    return "http://127.0.0.1:" + std::to_string(p.Port()) + "/";
  };
  auto bareRpc = rpc::Client::Dial(proxyUrl(bareProxy));
  if (bareRpc.err) return bareRpc.err;
  auto bareInstantRpc = rpc::Client::Dial(bareInstant.Url());
  if (bareInstantRpc.err) return bareInstantRpc.err;

  std::vector<std::unique_ptr<RelayDaemon>> daemons;
  for (const auto& [name, url, path] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"daemon", proxyUrl(daemonProxy), ""},
           {"daemon, instant node", daemonInstant.Url(), InstantDaemonPath()},
           {"older daemon", proxyUrl(olderProxy), older}}) {
    if (name == "older daemon" && older.empty()) continue;
    auto d = StartDaemon(name, url, path, chain.hub);
    if (d.err) return d.err;
    daemons.push_back(std::move(d.value()));
  }
  RelayDaemon& current = *daemons[0];
  RelayDaemon& instant = *daemons[1];
  RelayDaemon* olderDaemon = daemons.size() > 2 ? daemons[2].get() : nullptr;

  // The node suggests the price its recent blocks paid, and each daemon
  // refreshes its own from that suggestion every 100 ms. Requests that pay
  // a daemon's price with a markup would raise the next suggestion above
  // what they pay and be refused one block later; so here the daemons ask
  // half the suggestion (-GasPricePercent -50), and the requests offer
  // twice the highest of the relays' first prices.
  eth::BigInt price = chain.server->GasPrice();
  for (auto& d : daemons) {
    auto p = MakeReady(chain, *d);
    if (p.err) return p.err;
    price = std::max(price, p.value());
  }
  price *= 2;

  // Measured in the same run, and per delay the requests of both
  // concurrencies.
  std::vector<std::pair<int, size_t>> plan = {
      {0, n}, {10, std::max<size_t>(n / 2, 1)}, {50, std::max<size_t>(n / 5, 1)}};
  if (instantOnly) plan.clear();
  constexpr int kRounds = 3;  // of the comparison with the older daemon
  size_t total = 0;
  for (const auto& [delay, count] : plan) total += 2 * count;
  if (auto err = SignFor(chain, current, price, total + (olderDaemon ? kRounds * n : 0))) {
    return err;
  }
  if (auto err = SignFor(chain, instant, price, 2 * n)) return err;
  if (olderDaemon) {
    if (auto err = SignFor(chain, *olderDaemon, price, kRounds * n)) return err;
  }
  auto bare = chain.Requests(static_cast<int>(total + 2 * n), price);
  if (bare.err) return bare.err;
  BareClient bareClient(chain, bareRpc.value());
  BareClient bareInstantClient(chain, bareInstantRpc.value());
  size_t bareUsed = 0;
  auto measureBare = [&](BareClient& client, const std::function<uint64_t()>& trips, int threads,
                         size_t count) {
    const uint64_t trips0 = trips();
    const size_t offset = bareUsed;
    bareUsed += count;
    Figures b = Measure("bare: balance+views, nonce, send", threads, count,
                        [&](size_t i, int) { return client.Relay(bare.value()[offset + i]); });
    b.tripsPerRequest = static_cast<double>(trips() - trips0) / count;
    if (!client.FirstError().empty()) {
      std::fprintf(stderr, "routes_bench: bare client: %s\n", client.FirstError().c_str());
    }
    return b;
  };

  for (auto& d : daemons) MeasureIdle(*d);

  std::vector<Figures> rows;
  const auto currentTrips = [&] { return daemonProxy.Requests(); };
  const auto bareTrips = [&] { return bareProxy.Requests(); };
  for (const auto& [delay, count] : plan) {
    daemonProxy.SetDelay(std::chrono::milliseconds(delay));
    bareProxy.SetDelay(std::chrono::milliseconds(delay));
    // The scheduled tasks' own node requests at this delay, counted while
    // no request is served, come off the daemon's count.
    const double idleTrips = IdleTripsPerSecond(currentTrips);
    for (int threads : {1, 16}) {
      rows.push_back(
          MeasureDaemon("daemon: POST /relay", current, threads, count, currentTrips, idleTrips));
      rows.back().delayMs = delay;
      rows.push_back(measureBare(bareClient, bareTrips, threads, count));
      rows.back().delayMs = delay;
    }
  }
  daemonProxy.SetDelay(std::chrono::milliseconds(0));
  bareProxy.SetDelay(std::chrono::milliseconds(0));

  // On a node that answers at once: the daemon's own time and CPU.
  daemonInstant.SetInstant(true);
  bareInstant.SetInstant(true);
  // For a profiler to attach to: the rows follow in about a second.
  std::fprintf(stderr, "routes_bench: instant node rows next, daemon pid %d\n",
               static_cast<int>(instant.daemon->Pid()));
  {
    const auto trips = [&] { return daemonInstant.Requests(); };
    const auto bareInstantTrips = [&] { return bareInstant.Requests(); };
    const double idleTrips = IdleTripsPerSecond(trips);
    for (int threads : {1, 16}) {
      rows.push_back(MeasureDaemon("instant node: daemon", instant, threads, n, trips, idleTrips));
      rows.push_back(measureBare(bareInstantClient, bareInstantTrips, threads, n));
      rows.back().operation = "instant node: bare";
    }
  }
  std::fprintf(stderr, "routes_bench: instant node rows done\n");
  if (const char* hold = std::getenv("QUENVAR_BENCH_HOLD_SECONDS")) {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
  }
  daemonInstant.SetInstant(false);
  bareInstant.SetInstant(false);

  // This build beside the older one at concurrency 16, in turns.
  if (olderDaemon) {
    const auto olderTrips = [&] { return olderProxy.Requests(); };
    const double currentIdleTrips = IdleTripsPerSecond(currentTrips);
    const double olderIdleTrips = IdleTripsPerSecond(olderTrips);
    std::vector<Figures> now, then;
    for (int round = 0; round < kRounds; ++round) {
      now.push_back(
          MeasureDaemon("compare: this daemon", current, 16, n, currentTrips, currentIdleTrips));
      then.push_back(
          MeasureDaemon("compare: older daemon", *olderDaemon, 16, n, olderTrips, olderIdleTrips));
    }
    for (auto* runs : {&now, &then}) {
      Figures m = runs->front();
      auto median = [&](double Figures::*field) {
        std::vector<double> v;
        for (const auto& f : *runs) v.push_back(f.*field);
        return Median(v);
      };
      m.perSecond = median(&Figures::perSecond);
      m.medianMs = median(&Figures::medianMs);
      m.p99Ms = median(&Figures::p99Ms);
      m.tripsPerRequest = median(&Figures::tripsPerRequest);
      m.userUs = median(&Figures::userUs);
      m.systemUs = median(&Figures::systemUs);
      m.failures = 0;
      for (const auto& f : *runs) m.failures += f.failures;
      m.requests = n * kRounds;
      m.operation += " (median of 3)";
      rows.push_back(m);
    }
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
  const char* older = std::getenv("QUENVAR_COMPARE_DAEMON");
  bool instantOnly = false;
  for (int i = 1; i < argc; ++i) instantOnly |= std::strcmp(argv[i], "--instant-only") == 0;
  auto rows = Run(info, n, older ? older : "", instantOnly);
  if (rows.err) status = Fail(rows.err.Message());
  if (std::string err = devchain.Stop(); !err.empty()) status = Fail(err);
  if (rows.err) return status;

  std::printf("%-40s %5s %4s %8s %9s %10s %8s %6s %6s %8s %8s\n", "operation", "delay", "conc",
              "requests", "per s", "median ms", "p99 ms", "failed", "trips", "user us", "sys us");
  for (const auto& f : rows.value()) {
    std::printf("%-40s %5d %4d %8zu %9.1f %10.3f %8.3f %6zu %6.2f", f.operation.c_str(), f.delayMs,
                f.concurrency, f.requests, f.perSecond, f.medianMs, f.p99Ms, f.failures,
                f.tripsPerRequest);
    if (f.userUs >= 0 || f.systemUs >= 0) std::printf(" %8.0f %8.0f", f.userUs, f.systemUs);
    std::printf("\n");
  }
  const auto& r = rows.value();
  for (size_t i = 0; i + 1 < r.size(); i += 2) {
    std::printf("delay %2d ms, concurrency %2d: %s - %s: median %+.2f ms, rate ratio %.2f\n",
                r[i].delayMs, r[i].concurrency, r[i].operation.c_str(), r[i + 1].operation.c_str(),
                r[i].medianMs - r[i + 1].medianMs, r[i].perSecond / r[i + 1].perSecond);
  }
  return status;
}
