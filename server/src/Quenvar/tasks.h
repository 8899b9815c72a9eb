#pragma once

// The scheduled maintenance tasks that drive the relay through its life:
// waiting for the owner's stake and funding, registering and renewing the
// registration, refreshing the gas price (and with it `ready`), maintaining
// the pending transactions, watching for the removal (`removed`) and, once
// the owner has unstaked the relay, sending its balance back and closing the
// HTTP listener so that the daemon ends.
//
// Every job reads the daemon's state (relay handle, short-sleep switch, base
// period) and reports by log lines and the two flags. Failures of the node
// or the hub are logged and answered by waiting and asking again; no job
// ends the process.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "Quenvar/state.h"
#include "base/clock.h"
#include "utils/schedule.h"

namespace quenvar {

/// How many failed queries in a row the last good answer stands in for: a
/// transient node error (one refused call, an HTTP 429) does not stop the
/// relay from serving; the next failure in a row does.
constexpr int kTransientFailures = 2;

/// The last good answer of one query and the failures in a row since. The
/// tasks that ask share it, so that "in a row" counts every asker.
class LastGood {
 public:
  void Good() {
    failures_ = 0;
    good_ = true;
  }
  void Bad() {
    failures_ = 0;
    good_ = false;
  }
  /// Whether the last good answer stands in for this failure.
  bool Tolerate() { return good_ && ++failures_ <= kTransientFailures; }

 private:
  std::atomic<bool> good_{false};
  std::atomic<int> failures_{0};
};

class ScheduledTasks {
 public:
  /// `state` must outlive the tasks. `closeListener` closes the relay's HTTP
  /// listener (the unstake watcher's last step); `clock` is what keepAlive
  /// measures a registration's age with.
  ScheduledTasks(DaemonState& state, std::function<void()> closeListener,
                 std::shared_ptr<const base::IClock> clock = base::SystemClock());
  /// Stops the tasks and waits until none of them runs any more.
  ~ScheduledTasks();
  ScheduledTasks(const ScheduledTasks&) = delete;
  ScheduledTasks& operator=(const ScheduledTasks&) = delete;

  /// Waits until the hub reports a stake for the relay and its balance is
  /// above 0.1 ether, clearing `ready` while it waits.
  void waitForOwnerActions();
  /// The readiness task: owner actions, a registration on the hub, a fresh
  /// gas price and the nonce counter caught up; then sets `ready`.
  void refreshBlockchainView();
  /// One maintenance pass over the pending transactions.
  void updatePendingTxs();
  /// Registers the relay when no registration younger than a day is found.
  void keepAlive();
  /// The removal watcher: sets `removed` once the hub holds a removal, then
  /// starts the unstake watcher and ends its own task.
  void stopServingOnRelayRemoved();
  /// The unstake watcher: once the hub holds an unstake, sends the balance
  /// back to the owner and closes the HTTP listener.
  void shutdownOnRelayUnstaked();

  /// Starts keepAlive (every 60 base periods), refreshBlockchainView,
  /// updatePendingTxs and stopServingOnRelayRemoved (every base period), in
  /// this order, without initial delay. The relay handle and the base period
  /// must be set. Once only.
  void Start();

  /// The daemon's stop: raises every task's stop signal and cuts the fixed
  /// waits short, so that each task ends with the node call it may be in;
  /// no task starts a new run, a job loop that waits ends at its next wait,
  /// and the unstake watcher is never started afterwards. Never blocks.
  void Stop();
  /// Waits until no task runs any more; false when `timeout` ran out first.
  bool Wait(std::chrono::milliseconds timeout) const;

  /// The removal watcher's stop signal; null before Start.
  utils::StopSignal RemovalWatcher() const;
  /// The unstake watcher's stop signal; null until the removal watcher has
  /// started it.
  utils::StopSignal UnstakeWatcher() const;

 private:
  // The fixed wait `d` (100 ms with the short-sleep switch); false, at once,
  // when the daemon stops.
  bool pause(std::chrono::milliseconds d);
  bool stopping() const;

  DaemonState& state_;
  std::function<void()> closeListener_;
  std::shared_ptr<const base::IClock> clock_;

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  // The stop signal of each task: the four started by Start, and the unstake
  // watcher's, started from the removal watcher's thread.
  utils::StopSignal keepAliveTask_;
  utils::StopSignal refreshBlockchainViewTask_;
  utils::StopSignal updatePendingTxsTask_;
  utils::StopSignal stopServingOnRelayRemovedTask_;
  utils::StopSignal unstakeWatcher_;

  // The last good answers, and whether the balance has gone back to the
  // owner (maintenance is then over).
  LastGood stakeAnswer_;
  LastGood registrationAnswer_;
  LastGood gasPriceAnswer_;
  LastGood nonceAnswer_;
  std::atomic<bool> balanceSent_{false};
};

}  // namespace quenvar
