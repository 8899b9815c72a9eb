#pragma once

// The relay daemon as one object: it owns the relay handle (the engine with
// its node client, store and hub binding), its own router with the two
// routes, the HTTP server, the scheduled tasks, the operator's metrics and
// admin listener, and the stop signals' handling; and it stops them in one
// stated order. Nothing of the daemon lives outside it.
//
//   main:  SignalWatcher signals = Daemon::Prepare();
//          Daemon daemon(parseCommandLine(argc, argv), std::move(signals));
//          return daemon.Run();

#include <memory>

#include "Quenvar/command_line.h"
#include "Quenvar/ops.h"
#include "Quenvar/signals.h"
#include "Quenvar/state.h"
#include "Quenvar/tasks.h"
#include "http/serve_mux.h"
#include "http/server.h"

namespace quenvar {

class Daemon {
 public:
  /// First thing in main, before any other thread starts: no core file with
  /// the key in it, the stop signals blocked and taken by their own thread,
  /// and the "Quenvar starting" line.
  static SignalWatcher Prepare();

  /// Builds the daemon from its settings: the metrics (with
  /// QUENVAR_ADMIN_ADDR set), the key, the node client, the store, the relay
  /// server as the relay handle, the HTTP server and its routes. Every
  /// failure is a fatal log line (exit status 1).
  Daemon(DaemonSettings settings, SignalWatcher signals);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  /// Starts the scheduled tasks and the admin listener, logs the "started"
  /// line and serves on the main thread. Ends the process: with the
  /// listener's error as a fatal line (status 1; "http: Server closed" once
  /// the unstake watcher closed it), or through a stop signal (status 0).
  /// The tasks' threads may still run then, so the process ends without
  /// unwinding and the daemon is never destroyed.
  int Run();

  /// The graceful stop, on the signal thread: the scheduled tasks first (no
  /// new run, no new wait), then the HTTP server (no new connection, the
  /// requests in flight finish within kStopGrace), then the pending
  /// transaction store, closed only once no task and no request can use it
  /// any more; otherwise it stays open until the process ends.
  void Stop();

 private:
  // Loads the key and builds the node client, the store and the relay
  // server, which becomes the relay handle.
  void configRelay(const DaemonSettings& settings);

  SignalWatcher signals_;
  DaemonState state_;  // the relay handle, the switches, `ready` and `removed`
  Ops ops_;
  http::ServeMux router_;  // "/relay" and "/getaddr"
  std::shared_ptr<http::Server> server_;
  std::unique_ptr<ScheduledTasks> tasks_;
};

}  // namespace quenvar
