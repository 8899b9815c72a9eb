#pragma once

// What the daemon's HTTP handlers and scheduled tasks share. The Daemon
// (daemon.h) owns the one DaemonState; the handlers and the tasks get a
// reference to it. The relay handle, the short-sleep switch and the base
// period are set during start-up, before any thread that reads them starts,
// and never change afterwards. `ready` and `removed` are written by the
// scheduled tasks and read by the HTTP handlers, each whole and without a
// lock.

#include <atomic>
#include <chrono>
#include <memory>

#include "librelay/relay_server/irelay.h"

namespace quenvar {

/// The base period for the short-sleep switch: 60 s, or 100 ms with it.
inline std::chrono::milliseconds BasePeriod(bool shortSleepSet) {
  return shortSleepSet ? std::chrono::milliseconds(100) : std::chrono::milliseconds(60'000);
}

struct DaemonState {
  /// The relay handle: the one relay server (decorated by the metering when
  /// the admin listener is on).
  std::shared_ptr<relay::IRelay> relay;
  /// The ShortSleep setting: every fixed wait of the scheduled tasks is 100 ms.
  bool shortSleep = false;
  /// The period of the scheduled tasks: 60 s, or 100 ms with ShortSleep.
  std::chrono::milliseconds basePeriod{60'000};

  /// `ready`: the relay is staked, funded, registered and has a gas price.
  std::atomic<bool> ready{false};
  /// `removed`: the owner has removed the relay from the hub; once set it
  /// stays set.
  std::atomic<bool> removed{false};

  /// The relay serves relay requests: `ready` set and `removed` not.
  bool ReadyToServe() const { return ready.load() && !removed.load(); }
};

}  // namespace quenvar
