#include "Quenvar/daemon.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "Quenvar/handlers.h"
#include "Quenvar/process_hardening.h"
#include "Quenvar/version.h"
#include "librelay/narv_ethclient/narv_client.h"
#include "librelay/relay_server/relay_server.h"
#include "librelay/txstore/leveldb_store/leveldb_store.h"
#include "utils/key_loader.h"
#include "utils/log.h"

namespace quenvar {

SignalWatcher Daemon::Prepare() {
  hardenProcess();
  SignalWatcher signals = SignalWatcher::Start();
  // Every log line carries the local date, the time to the second and the
  // short source file name with its line: the logger's one format.
  LOG("Quenvar starting. version:", kVersion);
  return signals;
}

Daemon::Daemon(DaemonSettings settings, SignalWatcher signals)
    : signals_(std::move(signals)), ops_(state_) {
  state_.shortSleep = settings.shortSleep;
  configRelay(settings);

  // All interfaces; an empty port lets the system choose one.
  http::ServerOptions options;
  options.addr = ":" + state_.relay->GetPort();
  options.handler = [this](http::ResponseWriter& w, const http::Request& r) {
    router_.ServeHTTP(w, r);
  };
  server_ = std::make_shared<http::Server>(options);

  // Routes: exact paths; any other path, one below "/relay" included, gets
  // the not-found reply.
  RelayRouteObserver observe = ops_.RequestObserver();  // the request metrics
  router_.Handle("/relay", ops_.MeterRelayRoute(
                               assureRelayReady(state_, relayHandler(state_, observe), observe)));
  router_.Handle("/getaddr", getEthAddrHandler(state_));

  state_.basePeriod = BasePeriod(state_.shortSleep);
  tasks_ = std::make_unique<ScheduledTasks>(state_, [this] { server_->Close(); });
}

void Daemon::configRelay(const DaemonSettings& settings) {
  const relay::RelayParams& params = settings.params;
  LOG("Constructing relay server in url ", params.Url);
  eth::PrivateKey key = utils::loadPrivateKey(settings.keyDir);
  LOG("relay server address: ", key.ToAddress());

  auto client = ethclient::NewEthClient(params.EthereumNodeURL, params.DefaultGasPrice);
  if (!client.ok()) LOG_FATAL("Could not connect to ethereum node", client.err);

  auto store = txstore::NewLevelDbTxStore(params.DBFile, nullptr);
  if (!store.ok()) LOG_FATAL("Could not create local transactions database", store.err);

  // The metering decorators hand back their argument unless the admin
  // listener is on.
  auto server = relay::NewRelayServerFromParams(params, key, ops_.MeterClient(client.value()),
                                                ops_.MeterStore(store.value()), nullptr);
  if (!server.ok()) LOG_FATAL("Could not create Relay Server", server.err);
  // A registration or balance transfer sent before a restart may still be
  // pending: the tasks wait for it rather than pay for another. A store that
  // cannot be read is logged; the tasks meet it again.
  (void)server.value()->RecoverPendingSends();

  state_.relay = ops_.MeterRelay(server.value());
}

int Daemon::Run() {
  // The port is bound first: when that fails, no task starts, and the
  // started line is followed by the listen error alone (Serve returns it).
  const bool bound = !server_->Listen();
  // keepAlive, refreshBlockchainView, updatePendingTxs and
  // stopServingOnRelayRemoved, before the started line; their first runs
  // overlap the end of start-up.
  if (bound) tasks_->Start();

  ops_.StartAdminListener([this] { return !server_->Port().empty(); });
  LOG("Quenvar started.Listening on port: ", state_.relay->GetPort());
  signals_.Arm([this] { Stop(); });
  base::Error err = server_->Serve();
  signals_.WaitForStop();  // a stop signal ends the process itself, status 0
  LOG_FATAL(err);
}

void Daemon::Stop() {
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  tasks_->Stop();
  base::Error shutdown = server_->Shutdown(kStopGrace);
  if (shutdown) LOG(shutdown);
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now()),
                             std::chrono::milliseconds(0));
  if (shutdown || !tasks_->Wait(left)) {
    // A handler past the grace time or a task still in a node call may use
    // the store; the process ends without closing it, as at every other end.
    LOG("Local transactions database left open: a task or a request still runs");
    return;
  }
  if (base::Error err = state_.relay->Close()) {
    LOG("Could not close local transactions database", err);
  }
}

}  // namespace quenvar
