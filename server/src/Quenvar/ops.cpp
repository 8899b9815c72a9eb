#include "Quenvar/ops.h"

#include <cstdlib>
#include <thread>
#include <utility>

#include "Quenvar/admin.h"
#include "Quenvar/metering_client.h"
#include "Quenvar/relay_request_metrics.h"
#include "Quenvar/state.h"
#include "Quenvar/version.h"
#include "http/server.h"
#include "librelay/relay_server/nonce.h"
#include "utils/log.h"

namespace quenvar {

namespace {

// Made once on the main thread and never destroyed: the scheduled tasks and
// the listeners may use it until the process ends.
struct Ops {
  std::string addr;
  metrics::Registry registry;
  std::shared_ptr<MeteringStore> store;
  std::shared_ptr<MeteringRelay> relay;
  std::shared_ptr<http::Server> admin;
};
Ops* ops = nullptr;

}  // namespace

bool OpsEnabled() {
  return ops != nullptr;
}

void InitOps() {
  const char* addr = std::getenv(kAdminAddrEnv);
  if (!addr || !*addr || ops) return;
  ops = new Ops();
  ops->addr = addr;
  metrics::Registry& r = ops->registry;
  r.AddInfo("quenvar_build_info", "The daemon's version.", {{"version", std::string(kVersion)}});
  r.AddGaugeFunc("quenvar_ready",
                 "1 while the relay is staked, funded, registered and priced (the ready flag).", {},
                 [] { return std::optional<double>(ready.load() ? 1 : 0); });
  r.AddGaugeFunc("quenvar_removed", "1 once the owner has removed the relay from the hub.", {},
                 [] { return std::optional<double>(removed.load() ? 1 : 0); });
  r.AddGaugeFunc("quenvar_nonce_counter",
                 "The nonce the relay expects to use for its next new transaction (0 until its "
                 "first since start-up).",
                 {}, [] { return std::optional<double>(double(relay::nonceCounter.load())); });
  r.AddIntegerGaugeFunc("quenvar_gas_price_wei",
                        "The relay's current gas price in wei (0 before the first refresh).", {},
                        []() -> std::optional<std::string> {
                          if (!ops->relay) return std::nullopt;
                          return eth::ToDecimal(ops->relay->GasPrice());
                        });
  r.AddIntegerGaugeFunc(
      "quenvar_relay_balance_wei",
      "The relay account's balance in wei, as last seen (refreshed when older than 5 s).", {},
      []() -> std::optional<std::string> {
        if (!ops->relay) return std::nullopt;
        auto b = ops->relay->RecentBalance(std::chrono::seconds(5));
        if (!b) return std::nullopt;
        return eth::ToDecimal(*b);
      });
}

std::shared_ptr<ethclient::IClient> MeterClient(std::shared_ptr<ethclient::IClient> client) {
  if (!ops) return client;
  return NewMeteringClient(std::move(client), ops->registry);
}

std::shared_ptr<txstore::ITxStore> MeterStore(std::shared_ptr<txstore::ITxStore> store) {
  if (!ops) return store;
  ops->store = NewMeteringStore(std::move(store), ops->registry, nullptr);
  return ops->store;
}

std::shared_ptr<relay::IRelay> MeterRelay(std::shared_ptr<relay::IRelay> relay) {
  if (!ops) return relay;
  ops->relay = std::make_shared<MeteringRelay>(std::move(relay), ops->registry);
  return ops->relay;
}

http::Handler MeterRelayRoute(http::Handler handler) {
  if (!ops) return handler;
  return MeterRelayRequests(std::move(handler), ops->registry);
}

void StartAdminListener() {
  if (!ops) return;
  AdminSources src;
  src.registry = &ops->registry;
  src.relay = ops->relay;
  src.store = ops->store;
  src.listenerUp = [] { return httpServer && !httpServer->Port().empty(); };
  src.ready = [] { return ready.load(); };
  src.removed = [] { return removed.load(); };
  http::ServerOptions options;
  options.addr = ops->addr;
  options.handler = NewAdminHandler(std::move(src));
  options.maxBodyBytes = 4096;  // the admin routes read no body
  options.maxHeaderBytes = 16384;
  ops->admin = std::make_shared<http::Server>(options);
  if (base::Error err = ops->admin->Listen()) LOG_FATAL("Admin listener:", err);
  // The host part as given, the port as bound (the given one may be 0).
  std::string host = ops->addr.substr(0, ops->addr.rfind(':'));
  LOG("Admin listener on", host + ":" + ops->admin->Port());
  std::thread([admin = ops->admin] {
    base::Error err = admin->Serve();
    LOG("Admin listener stopped:", err);
  }).detach();
}

}  // namespace quenvar
