#include "Quenvar/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "utils/log.h"

namespace quenvar {

struct SignalWatcher::Shared {
  std::mutex mu;
  std::function<void()> gracefulStop;  // set once armed
  bool stopping = false;               // a stop signal is being handled
};

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "unknown";
  }
}

// Signals whose default would end the process but that the daemon has no
// use for. SIGPIPE comes from a write to a pipe whose reader went (standard
// error behind a tee or a log shipper, an stdio node): the write fails with
// EPIPE instead, which the logger counts and the node client reports. The
// others are sent only by mistake or by tools the daemon does not run with.
void IgnoreUnusedSignals() {
  const int unused[] = {SIGPIPE, SIGUSR1, SIGUSR2,   SIGALRM, SIGVTALRM, SIGPROF,
                        SIGIO,   SIGPWR,  SIGSTKFLT, SIGXFSZ, SIGTTIN,   SIGTTOU};
  for (int sig : unused) {
    if (::signal(sig, SIG_IGN) == SIG_ERR) LOG("Could not ignore signal", sig);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) (void)::signal(sig, SIG_IGN);
}

int WaitSignal(const sigset_t& set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

// Ends the process without running static destructors while other threads
// (the scheduled tasks, handlers past the grace time) may still use them.
[[noreturn]] void End(int status) {
  std::fflush(stderr);
  std::_Exit(status);
}

void SignalLoop(sigset_t set, std::shared_ptr<SignalWatcher::Shared> shared) {
  const int sig = WaitSignal(set);
  LOG("Quenvar stopping on signal", SignalName(sig));
  std::function<void()> gracefulStop;
  {
    std::lock_guard lock(shared->mu);
    shared->stopping = true;
    gracefulStop = shared->gracefulStop;
  }
  // A second signal while the first is handled: at once.
  std::thread([set] {
    const int again = WaitSignal(set);
    LOG("Quenvar stopping at once on a second signal", SignalName(again));
    End(1);
  }).detach();

  if (gracefulStop) gracefulStop();
  LOG("Quenvar stopped.");
  End(0);
}

}  // namespace

SignalWatcher SignalWatcher::Start() {
  IgnoreUnusedSignals();
  const sigset_t set = StopSignals();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr)) {
    LOG_FATAL("Could not block the stop signals:", err);
  }
  auto shared = std::make_shared<Shared>();
  std::thread(SignalLoop, set, shared).detach();
  return SignalWatcher(std::move(shared));
}

void SignalWatcher::Arm(std::function<void()> gracefulStop) {
  std::lock_guard lock(shared_->mu);
  shared_->gracefulStop = std::move(gracefulStop);
}

void SignalWatcher::WaitForStop() const {
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->stopping) return;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace quenvar
