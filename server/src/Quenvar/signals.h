#pragma once

// Stopping on SIGTERM, SIGINT and SIGHUP. The three signals are blocked in
// every thread and taken by one thread of their own with sigwait, so no
// handler runs at an arbitrary point of another thread. On the first of them:
//
//   "Quenvar stopping on signal SIGTERM"   (or SIGINT, SIGHUP)
//   the daemon's graceful stop (Daemon::Stop: the scheduled tasks, then the
//   HTTP server, whose requests in flight finish within kStopGrace, then
//   the pending transaction store)
//   "Quenvar stopped."                     exit status 0
//
// A second signal during the stop ends the process at once (status 1).
// This is apart from the unstake watcher's Close of the listener, after
// which the main thread still ends with "http: Server closed" and status 1.
//
// SIGHUP stops like SIGTERM: there is no configuration to reload, and a hang-
// up of the controlling terminal should not leave a daemon that nobody
// watches. Signals the daemon has no use for and whose default would end it
// (SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
// SIGSTKFLT, SIGXFSZ, SIGTTIN, SIGTTOU and the real-time signals) are
// ignored. SIGQUIT and SIGKILL still end it at once; the fault signals
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) keep their
// default.

#include <chrono>
#include <functional>
#include <memory>

namespace quenvar {

/// How long requests in flight may take to finish once a stop signal came.
inline constexpr std::chrono::seconds kStopGrace{10};

class SignalWatcher {
 public:
  /// Ignores the unused signals, blocks the stop signals in the calling
  /// thread, and so in every thread started after it, and starts the thread
  /// that waits for them. Call at
  /// the start of main, before any other thread starts.
  static SignalWatcher Start();

  /// Called on the main thread once everything `gracefulStop` stops is
  /// built, before the listener serves: from then on a stop signal runs it
  /// on the signal thread and ends the process with status 0. Before it, a
  /// stop signal ends the start-up at once with status 0 (nothing is in
  /// flight yet, and the store writes nothing until the relay serves).
  void Arm(std::function<void()> gracefulStop);

  /// On the main thread after the listener returned: when a stop signal is
  /// being handled, never returns (the signal thread ends the process);
  /// otherwise returns at once.
  void WaitForStop() const;

  struct Shared;  // with the signal thread, which outlives every watcher

 private:
  explicit SignalWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace quenvar
