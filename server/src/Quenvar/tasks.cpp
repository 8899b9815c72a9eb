#include "Quenvar/tasks.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include "Quenvar/local_time.h"
#include "Quenvar/state.h"
#include "eth/bigint.h"
#include "utils/log.h"
#include "utils/sleep.h"

namespace quenvar {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Fixed waits; each is 100 ms with the short-sleep switch.
constexpr milliseconds kStakeWait = 5s;
constexpr milliseconds kBalanceWait = 10s;
constexpr milliseconds kRegistrationWait = 15s;
constexpr milliseconds kGasPriceWait = 10s;
constexpr milliseconds kRegisterWait = 60s;
constexpr milliseconds kBeforeSendBack = 120s;
constexpr milliseconds kSendBackWait = 5s;

// A registration younger than this (in seconds) is not renewed.
constexpr int64_t kRecentRegistration = 86400;
// keepAlive runs once every this many base periods.
constexpr int kKeepAlivePeriods = 60;

// The relay counts as funded above 0.1 ether; exactly 0.1 ether is too low.
const eth::BigInt& FundedAbove() {
  static const eth::BigInt limit(uint64_t{100'000'000'000'000'000});
  return limit;
}

void pause(milliseconds d) {
  utils::sleep(d, shortSleep);
}

// The unstake watcher, started (at most once per removal watcher run) from
// the removal watcher's thread.
std::mutex unstakeWatcherMu;
utils::StopSignal unstakeWatcher;

}  // namespace

void waitForOwnerActions() {
  if (removed) {
    LOG("Relay removed. No need to wait for owner actions");
    return;
  }
  auto staked = relayHandle->IsStaked();
  while (staked.err || !staked.value()) {
    if (staked.err) LOG(staked.err);
    ready = false;
    LOG("Waiting for stake...");
    pause(kStakeWait);
    staked = relayHandle->IsStaked();
  }

  auto balance = relayHandle->Balance();
  if (balance.err) {
    // The run goes on without waiting for funding; the readiness gate asks
    // for the balance again on every request.
    LOG(balance.err);
    return;
  }
  while (balance.err || balance.value() <= FundedAbove()) {
    ready = false;
    LOG("Server's balance too low. Waiting for funding...");
    pause(kBalanceWait);
    balance = relayHandle->Balance();  // a failure counts as too low, unlogged
  }
  LOG("Relay funded. Balance:", balance.value());
}

void refreshBlockchainView() {
  if (removed) {
    LOG("Relay removed. No need to wait for owner actions");
    return;
  }
  waitForOwnerActions();

  auto date = relayHandle->RegistrationDate();
  while (date.err || date.value() == 0) {
    if (date.err) LOG(date.err);
    ready = false;
    pause(kRegistrationWait);
    date = relayHandle->RegistrationDate();
  }

  base::Error err = relayHandle->RefreshGasPrice();
  while (err) {
    LOG(err);
    ready = false;
    pause(kGasPriceWait);
    err = relayHandle->RefreshGasPrice();
  }
  LOG("GasPrice:", relayHandle->GasPrice());

  // The nonce counter catches up with the node before the first request is
  // admitted against it; without that the relay does not serve this period.
  if (base::Error synced = relayHandle->SyncNonce()) {
    LOG(synced);
    ready = false;
    return;
  }
  ready = true;
}

void updatePendingTxs() {
  if (removed) {
    LOG("Relay removed. No need to wait for owner actions");
    return;
  }
  waitForOwnerActions();
  LOG("Updating unconfirmed txs...");
  auto updated = relayHandle->UpdateUnconfirmedTransactions();
  if (updated.err) LOG("Error updating unconfirmed txs", updated.err);
}

void keepAlive() {
  if (removed) {
    LOG("Relay removed. No need to reregister");
    return;
  }
  waitForOwnerActions();

  auto date = relayHandle->RegistrationDate();
  const int64_t when = date.err ? 0 : date.value();
  LOG("when registered:", when, "unix:", LocalTimeText(when));
  if (date.err) {
    LOG(date.err);
  } else if (base::UnixSeconds(tasksClock->Now()) - when < kRecentRegistration) {
    LOG("Relay registered lately. No need to reregister");
    return;
  }

  LOG("Registering relay...");
  for (;;) {
    base::Error err = relayHandle->RegisterRelay();
    if (!err) {
      LOG("Done registering");
      return;
    }
    LOG(err);
    LOG("Trying to register again...");
    pause(kRegisterWait);
  }
}

void stopServingOnRelayRemoved() {
  auto isRemoved = relayHandle->IsRemoved();
  if (isRemoved.err) {
    // `removed` stays clear: this watcher ends with the run that sets it,
    // so it is never set here before.
    removed = false;
    LOG(isRemoved.err);
    return;
  }
  if (!isRemoved.value()) {
    removed = false;
    return;
  }
  removed = true;
  LOG("Relay removed. Listening to Unstaked event");
  auto watcher = utils::schedule(shutdownOnRelayUnstaked, basePeriod, milliseconds(0));
  {
    std::lock_guard lock(unstakeWatcherMu);
    unstakeWatcher = std::move(watcher);
  }
  // This run is the watcher's last.
  if (auto self = utils::CurrentTask()) self->Stop();
}

void shutdownOnRelayUnstaked() {
  auto unstaked = relayHandle->IsUnstaked();
  if (unstaked.err) {
    LOG(unstaked.err);
    return;
  }
  if (!unstaked.value()) return;
  LOG("Relay removed. Listening to Unstaked event");
  LOG("Relay unstaked. Sending balance back to owner");
  pause(kBeforeSendBack);
  // The engine logs each failure itself.
  while (base::Error err = relayHandle->SendBalanceToOwner()) pause(kSendBackWait);
  // Serve returns "http: Server closed" on the main thread, which ends the
  // daemon with that fatal line.
  if (httpServer) httpServer->Close();
}

void startScheduledTasks() {
  keepAliveTask = utils::schedule(keepAlive, kKeepAlivePeriods * basePeriod, milliseconds(0));
  refreshBlockchainViewTask = utils::schedule(refreshBlockchainView, basePeriod, milliseconds(0));
  updatePendingTxsTask = utils::schedule(updatePendingTxs, basePeriod, milliseconds(0));
  stopServingOnRelayRemovedTask =
      utils::schedule(stopServingOnRelayRemoved, basePeriod, milliseconds(0));
}

utils::StopSignal UnstakeWatcher() {
  std::lock_guard lock(unstakeWatcherMu);
  return unstakeWatcher;
}

}  // namespace quenvar
