/*
 * Fills a metrics registry when the admin address is set, wraps the daemon's client, store, relay
 * and route so that they record into it, and serves it over a second HTTP server. An empty addr_
 * is the switch: each Meter function then returns its argument unchanged. MeterStore and
 * MeterRelay also keep the wrapper they return, and StartAdminListener copies those pointers into
 * the admin handler's sources, so both must run before it.
 */
#include "Quenvar/ops.h"

#include <cstdlib>
#include <thread>
#include <utility>

#include "Quenvar/admin.h"
#include "Quenvar/metering_client.h"
#include "Quenvar/relay_request_metrics.h"
#include "Quenvar/version.h"
#include "http/server.h"
#include "librelay/relay_server/nonce.h"
#include "utils/log.h"

namespace quenvar {

Ops::Ops(const DaemonState& state) : state_(state) {
  const char* addr = std::getenv(kAdminAddrEnv);
  // An empty variable counts as unset. requests_ then stays null, which is why the later functions
  // test Enabled() before they use it.
  if (!addr || !*addr) return;
  addr_ = addr;
  metrics::Registry& r = registry_;
  requests_ = std::make_unique<RelayRequestMetrics>(r);
  r.AddInfo("quenvar_build_info", "The daemon's version.", {{"version", std::string(kVersion)}});
  metrics::Counter& failedLogWrites = r.AddCounter(
      "quenvar_log_write_failures_total",
      "Log lines standard error did not take (its reader gone, a full disk); they are dropped.");
  // The hook hears only of later failures, so the total so far is added first: with 3 lines
  // already lost the counter starts at 3, and the next loss makes it 4.
  failedLogWrites.Inc(utils::FailedLogWrites());
  utils::SetLogWriteFailureHook([&failedLogWrites] { failedLogWrites.Inc(); });
  r.AddGaugeFunc("quenvar_ready",
                 "1 while the relay is staked, funded, registered and priced (the ready flag).", {},
                 [this] { return std::optional<double>(state_.ready.load() ? 1 : 0); });
  r.AddGaugeFunc("quenvar_removed", "1 once the owner has removed the relay from the hub.", {},
                 [this] { return std::optional<double>(state_.removed.load() ? 1 : 0); });
  r.AddGaugeFunc("quenvar_nonce_counter",
                 "The nonce the relay expects to use for its next new transaction (0 until its "
                 "first since start-up).",
                 {}, [] { return std::optional<double>(double(relay::nonceCounter.load())); });
  // Wei amounts travel as decimal text because a double is exact only up to 2^53, about 9.007e15,
  // while one ether is already 1e18 wei.
  r.AddIntegerGaugeFunc("quenvar_gas_price_wei",
                        "The relay's current gas price in wei (0 before the first refresh).", {},
                        [this]() -> std::optional<std::string> {
                          // MeterRelay runs after this registration, so until then the gauge has
                          // no value to give.
                          if (!relay_) return std::nullopt;
                          return eth::ToDecimal(relay_->GasPrice());
                        });
  r.AddIntegerGaugeFunc(
      "quenvar_relay_balance_wei",
      "The relay account's balance in wei, as last seen (refreshed when older than 5 s).", {},
      [this]() -> std::optional<std::string> {
        if (!relay_) return std::nullopt;
        auto b = relay_->RecentBalance(std::chrono::seconds(5));
        // An unknown balance gives no value, not 0, which would look like an empty account.
        if (!b) return std::nullopt;
        return eth::ToDecimal(*b);
      });
}

Ops::~Ops() {
  if (Enabled()) utils::SetLogWriteFailureHook(nullptr);  // its counter goes with the registry
  if (admin_) admin_->Close();
  // Close must come first: the thread sits in Serve, and a join before it would wait without end.
  // Once joined, the thread's own copy of the server pointer is gone too.
  if (adminThread_.joinable()) adminThread_.join();
  admin_.reset();  // waits for the admin connections' threads
}

std::shared_ptr<ethclient::IClient> Ops::MeterClient(std::shared_ptr<ethclient::IClient> client) {
  if (!Enabled()) return client;
  return NewMeteringClient(std::move(client), registry_);
}

std::shared_ptr<txstore::ITxStore> Ops::MeterStore(std::shared_ptr<txstore::ITxStore> store) {
  if (!Enabled()) return store;
  store_ = NewMeteringStore(std::move(store), registry_, nullptr);
  return store_;
}

std::shared_ptr<relay::IRelay> Ops::MeterRelay(std::shared_ptr<relay::IRelay> relay) {
  if (!Enabled()) return relay;
  relay_ = std::make_shared<MeteringRelay>(std::move(relay), registry_);
  return relay_;
}

http::Handler Ops::MeterRelayRoute(http::Handler handler) {
  if (!Enabled()) return handler;
  return requests_->Timed(std::move(handler));
}

RelayRouteObserver Ops::RequestObserver() {
  if (!Enabled()) return nullptr;
  // Captures a raw pointer because std::function needs a copyable callable, which a captured
  // unique_ptr would prevent. The observer must not be called after this object is destroyed.
  return [requests = requests_.get()](const RelayRouteOutcome& o) { requests->Count(o); };
}

void Ops::StartAdminListener(std::function<bool()> listenerUp) {
  if (!Enabled()) return;
  AdminSources src;
  src.registry = &registry_;
  src.relay = relay_;
  src.store = store_;
  src.listenerUp = std::move(listenerUp);
  // The flags are read at each call, so a probe sees later changes.
  src.ready = [this] { return state_.ready.load(); };
  src.removed = [this] { return state_.removed.load(); };
  http::ServerOptions options;
  options.addr = addr_;
  options.handler = NewAdminHandler(std::move(src));
  options.maxBodyBytes = 4096;  // the admin routes read no body
  options.maxHeaderBytes = 16384;
  options.workers = 2;  // scrapes and probes, one at a time each
  options.ioThreads = 1;
  admin_ = std::make_shared<http::Server>(options);
  // Listening here, not on the new thread, makes a bad address fail during start-up and gives
  // Port() its bound value for the log line.
  if (base::Error err = admin_->Listen()) LOG_FATAL("Admin listener:", err);
  // The host part as given, the port as bound (the given one may be 0).
  std::string host = addr_.substr(0, addr_.rfind(':'));
  LOG("Admin listener on", host + ":" + admin_->Port());
  adminThread_ = std::thread([admin = admin_] {
    base::Error err = admin->Serve();
    LOG("Admin listener stopped:", err);
  });
}

}  // namespace quenvar
