// The relay daemon: configuration, key, engine, routes, tasks, listener.

#include <memory>

#include "Quenvar/command_line.h"
#include "Quenvar/config_relay.h"
#include "Quenvar/handlers.h"
#include "Quenvar/ops.h"
#include "Quenvar/process_hardening.h"
#include "Quenvar/signals.h"
#include "Quenvar/state.h"
#include "Quenvar/tasks.h"
#include "Quenvar/version.h"
#include "http/serve_mux.h"
#include "http/server.h"
#include "utils/log.h"

int main(int argc, char** argv) {
  using namespace quenvar;
  // Before anything else: no core file with the key in it, and the stop
  // signals blocked in every thread started from here on.
  hardenProcess();
  startSignalThread();
  // Every log line carries the local date, the time to the second and the
  // short source file name with its line: the logger's one format.
  LOG("Quenvar starting. version:", kVersion);
  relay::RelayParams params = parseCommandLine(argc, argv);
  InitOps();  // metrics and the admin listener, only with QUENVAR_ADMIN_ADDR set
  configRelay(params);

  // All interfaces; an empty port lets the system choose one.
  http::ServerOptions options;
  options.addr = ":" + relayHandle->GetPort();
  httpServer = std::make_shared<http::Server>(options);  // the default router

  // Routes: exact paths on the default router; any other path, one below
  // "/relay" included, gets its not-found reply.
  http::DefaultServeMux().Handle("/relay", MeterRelayRoute(assureRelayReady(relayHandler)));
  http::DefaultServeMux().Handle("/getaddr", getEthAddrHandler);

  basePeriod = BasePeriod(shortSleep);

  // keepAlive, refreshBlockchainView, updatePendingTxs and
  // stopServingOnRelayRemoved, before the started line; their first runs
  // overlap the end of start-up.
  startScheduledTasks();

  StartAdminListener();
  LOG("Quenvar started.Listening on port: ", relayHandle->GetPort());
  armGracefulStop();
  base::Error err = httpServer->Serve();
  waitForSignalStop();  // a stop signal ends the process itself, status 0
  LOG_FATAL(err);
}
