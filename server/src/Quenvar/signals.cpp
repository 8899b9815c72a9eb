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
  return set;
}

const char* SignalName(int sig) {
  return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "unknown";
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
