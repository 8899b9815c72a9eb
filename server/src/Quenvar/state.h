#pragma once

// The daemon's process-wide state. The relay handle, the key directory, the
// short-sleep switch, the base period and the HTTP server are set on the
// main thread during start-up, before any other thread starts, and never
// change afterwards. `ready` and `removed` are written by the scheduled
// tasks and read by the HTTP handlers, each whole and without a lock.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "http/server.h"
#include "librelay/relay_server/irelay.h"
#include "utils/schedule.h"

namespace quenvar {

/// The relay handle: the one relay server, set by configRelay.
inline std::shared_ptr<relay::IRelay> relayHandle;
/// Where the relay's key file lives: Workdir joined with "keystore".
inline std::string keyDir;
/// The ShortSleep setting: every wait of the scheduled tasks becomes 100 ms.
inline bool shortSleep = false;
/// The period of the scheduled tasks: 60 s, or 100 ms with ShortSleep.
inline std::chrono::milliseconds basePeriod{60'000};
/// The HTTP server, so that a scheduled task can close its listener.
inline std::shared_ptr<http::Server> httpServer;

/// The relay is staked, funded, registered and has a gas price.
inline std::atomic<bool> ready{false};
/// The owner has removed the relay from the hub; once set it stays set.
inline std::atomic<bool> removed{false};

/// The stop signals of the four scheduled tasks started at start-up (the
/// unstake watcher's is kept by the removal watcher, see tasks.h).
inline utils::StopSignal keepAliveTask;
inline utils::StopSignal refreshBlockchainViewTask;
inline utils::StopSignal updatePendingTxsTask;
inline utils::StopSignal stopServingOnRelayRemovedTask;

/// The base period for the short-sleep switch.
inline std::chrono::milliseconds BasePeriod(bool shortSleepSet) {
  return shortSleepSet ? std::chrono::milliseconds(100) : std::chrono::milliseconds(60'000);
}

}  // namespace quenvar
