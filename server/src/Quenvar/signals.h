#pragma once

// Stopping on SIGTERM and SIGINT. The two signals are blocked in every
// thread and taken by one thread of their own with sigwait, so no handler
// runs at an arbitrary point of another thread. On the first of them:
//
//   "Quenvar stopping on signal SIGTERM"   (or SIGINT)
//   the HTTP server stops accepting, idle connections close, requests in
//   flight finish within kStopGrace; then the pending transaction store is
//   closed
//   "Quenvar stopped."                     exit status 0
//
// A second signal during the stop ends the process at once (status 1).
// This is apart from the unstake watcher's Close of the listener, after
// which the main thread still ends with "http: Server closed" and status 1.

#include <chrono>

namespace quenvar {

/// How long requests in flight may take to finish once a stop signal came.
inline constexpr std::chrono::seconds kStopGrace{10};

/// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
/// started after it, and starts the thread that waits for them. Call at the
/// start of main, before any other thread starts.
void startSignalThread();

/// Called on the main thread once the HTTP server and the relay handle are
/// set, before Serve: from then on a stop signal stops them gracefully.
/// Before it, a stop signal ends the start-up at once with status 0 (nothing
/// is in flight yet, and the store writes nothing until the relay serves).
void armGracefulStop();

/// On the main thread after Serve returned: when a stop signal is being
/// handled, never returns (the signal thread ends the process); otherwise
/// returns at once.
void waitForSignalStop();

}  // namespace quenvar
