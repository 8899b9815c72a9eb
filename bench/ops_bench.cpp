// What the operator's metrics cost, beside the same work without them, in
// one run: a counter and a histogram update (one thread and several), a node
// client call through the metering client against the bare client, a
// "/relay" request through the route metering and the metering relay
// against the bare route, and one exposition of a registry the daemon's size.
//
// The wrapped client and engine answer at once, so the figures are the
// decorators' own cost; a real "/relay" request spends milliseconds in the
// node (see routes_bench).
#include <benchmark/benchmark.h>

#include "Quenvar/metering_client.h"
#include "Quenvar/metering_relay.h"
#include "Quenvar/metering_store.h"
#include "Quenvar/relay_request_metrics.h"
#include "Quenvar/testing/fake_relay.h"
#include "Quenvar/testing/ops_fakes.h"
#include "librelay/txstore/testing/memory_store.h"
#include "metrics/registry.h"

namespace {

using quenvar::testing::FakeRelay;
using quenvar::testing::ScriptedClient;
using txstore::testing::MemoryStore;

metrics::Registry& Shared() {
  static metrics::Registry r;
  return r;
}

void BM_CounterInc(benchmark::State& state) {
  static metrics::Counter& c = Shared().AddCounter("bench_total", "b");
  for (auto _ : state) c.Inc();
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(4);

void BM_HistogramObserve(benchmark::State& state) {
  static metrics::Histogram& h =
      Shared().AddHistogram("bench_seconds", "b", metrics::LatencyBuckets());
  double v = 0.0001;
  for (auto _ : state) {
    h.Observe(v);
    v = v < 100 ? v * 1.7 : 0.0001;
  }
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(4);

void BM_ClientBare(benchmark::State& state) {
  auto c = std::make_shared<ScriptedClient>();
  for (auto _ : state) benchmark::DoNotOptimize(c->BalanceAt({}, std::nullopt));
}
BENCHMARK(BM_ClientBare);

void BM_ClientMetered(benchmark::State& state) {
  metrics::Registry r;
  auto c = quenvar::NewMeteringClient(std::make_shared<ScriptedClient>(), r);
  for (auto _ : state) benchmark::DoNotOptimize(c->BalanceAt({}, std::nullopt));
}
BENCHMARK(BM_ClientMetered);

// The route's shape: the engine with the gate's balance judged through it,
// and the report of how the request ended (to nobody for the bare route).
http::Handler Route(std::shared_ptr<relay::IRelay> relay,
                    quenvar::RelayRouteObserver observe = nullptr) {
  return [relay, observe](http::ResponseWriter& w, const http::Request&) {
    auto tx = relay->CreateRelayTransaction(
        {}, [](const base::Result<eth::BigInt>& balance) { return balance.err; });
    w.Write(tx.ok() ? "{}" : "{\"error\":\"x\"}");
    if (observe) {
      observe(tx.err
                  ? quenvar::RelayRouteOutcome{quenvar::RelayRouteEnd::kEngineFailed, tx.err.Kind()}
                  : quenvar::RelayRouteOutcome{quenvar::RelayRouteEnd::kRelayed});
    }
  };
}

// The route with the request metrics in their registry.
http::Handler MeteredRoute(std::shared_ptr<relay::IRelay> relay, metrics::Registry& r) {
  auto metrics = std::make_shared<quenvar::RelayRequestMetrics>(r);
  return metrics->Timed(Route(
      std::move(relay), [metrics](const quenvar::RelayRouteOutcome& o) { metrics->Count(o); }));
}

void RunRoute(benchmark::State& state, const http::Handler& h) {
  http::Request req;
  req.method = "POST";
  for (auto _ : state) {
    http::ResponseWriter w;
    h(w, req);
    benchmark::DoNotOptimize(w.Body().data());
  }
}

void BM_RelayRouteBare(benchmark::State& state) {
  auto engine = std::make_shared<FakeRelay>();
  engine->KeepCallLog(false);
  engine->balance.Always(eth::BigInt(1));
  RunRoute(state, Route(engine));
}
BENCHMARK(BM_RelayRouteBare);

void BM_RelayRouteMetered(benchmark::State& state) {
  metrics::Registry r;
  auto engine = std::make_shared<FakeRelay>();
  engine->KeepCallLog(false);
  engine->balance.Always(eth::BigInt(1));
  auto metered = std::make_shared<quenvar::MeteringRelay>(engine, r);
  RunRoute(state, MeteredRoute(metered, r));
}
BENCHMARK(BM_RelayRouteMetered);

void BM_ExposeDaemonRegistry(benchmark::State& state) {
  metrics::Registry r;
  auto client = quenvar::NewMeteringClient(std::make_shared<ScriptedClient>(), r);
  auto store = quenvar::NewMeteringStore(std::make_shared<MemoryStore>(), r, nullptr);
  auto engine = std::make_shared<FakeRelay>();
  engine->KeepCallLog(false);
  auto relay = std::make_shared<quenvar::MeteringRelay>(engine, r);
  http::Handler route = MeteredRoute(relay, r);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = r.Expose();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExposeDaemonRegistry);

}  // namespace

BENCHMARK_MAIN();
