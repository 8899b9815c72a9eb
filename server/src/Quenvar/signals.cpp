#include "Quenvar/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Quenvar/state.h"
#include "utils/log.h"

namespace quenvar {
namespace {

std::mutex mu;
bool armed = false;     // the server and the relay handle are set
bool stopping = false;  // a stop signal is being handled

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

void SignalLoop(sigset_t set) {
  const int sig = WaitSignal(set);
  LOG("Quenvar stopping on signal", SignalName(sig));
  bool graceful = false;
  {
    std::lock_guard lock(mu);
    stopping = true;
    graceful = armed;
  }
  // A second signal while the first is handled: at once.
  std::thread([set] {
    const int again = WaitSignal(set);
    LOG("Quenvar stopping at once on a second signal", SignalName(again));
    End(1);
  }).detach();

  if (graceful) {
    if (base::Error err = httpServer->Shutdown(kStopGrace)) LOG(err);
    if (base::Error err = relayHandle->Close()) {
      LOG("Could not close local transactions database", err);
    }
  }
  LOG("Quenvar stopped.");
  End(0);
}

}  // namespace

void startSignalThread() {
  const sigset_t set = StopSignals();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr)) {
    LOG_FATAL("Could not block the stop signals:", err);
  }
  std::thread(SignalLoop, set).detach();
}

void armGracefulStop() {
  std::lock_guard lock(mu);
  armed = true;
}

void waitForSignalStop() {
  {
    std::lock_guard lock(mu);
    if (!stopping) return;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace quenvar
