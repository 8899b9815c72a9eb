#pragma once

// The scheduled maintenance tasks that drive the relay through its life:
// waiting for the owner's stake and funding, registering and renewing the
// registration, refreshing the gas price (and with it `ready`), maintaining
// the pending transactions, watching for the removal (`removed`) and, once
// the owner has unstaked the relay, sending its balance back and closing the
// HTTP listener so that the daemon ends.
//
// Every job reads the process-wide state of state.h (relay handle,
// short-sleep switch, base period, HTTP server) and reports by log lines and
// the two flags. Failures of the node or the hub are logged and answered by
// waiting and asking again; no job ends the process.

#include <memory>

#include "base/clock.h"
#include "utils/schedule.h"

namespace quenvar {

/// Waits until the hub reports a stake for the relay and its balance is
/// above 0.1 ether, clearing `ready` while it waits.
void waitForOwnerActions();
/// The readiness task: owner actions, a registration on the hub, a fresh gas
/// price and the nonce counter caught up; then sets `ready`.
void refreshBlockchainView();
/// One maintenance pass over the pending transactions.
void updatePendingTxs();
/// Registers the relay when no registration younger than a day is found.
void keepAlive();
/// The removal watcher: sets `removed` once the hub holds a removal, then
/// starts the unstake watcher and ends its own task.
void stopServingOnRelayRemoved();
/// The unstake watcher: once the hub holds an unstake, sends the balance back
/// to the owner and closes the HTTP listener.
void shutdownOnRelayUnstaked();

/// Starts keepAlive (every 60 base periods), refreshBlockchainView,
/// updatePendingTxs and stopServingOnRelayRemoved (every base period), in
/// this order, without initial delay, and keeps their stop signals in the
/// process-wide state. The relay handle and the base period must be set.
void startScheduledTasks();

/// The unstake watcher's stop signal; null until the removal watcher has
/// started it.
utils::StopSignal UnstakeWatcher();

/// The clock keepAlive measures a registration's age with: the system clock.
/// Replace it only before any task starts.
inline std::shared_ptr<const base::IClock> tasksClock = base::SystemClock();

}  // namespace quenvar
