#include "Quenvar/tasks.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "Quenvar/local_time.h"
#include "eth/bigint.h"
#include "utils/log.h"
#include "utils/sleep.h"  // kShortSleep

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

}  // namespace

ScheduledTasks::ScheduledTasks(DaemonState& state, std::function<void()> closeListener,
                               std::shared_ptr<const base::IClock> clock)
    : state_(state), closeListener_(std::move(closeListener)), clock_(std::move(clock)) {}

ScheduledTasks::~ScheduledTasks() {
  Stop();
  while (!Wait(std::chrono::hours(1))) {
  }
}

bool ScheduledTasks::pause(milliseconds d) {
  std::unique_lock lock(mu_);
  return !stopCv_.wait_for(lock, state_.shortSleep ? utils::kShortSleep : d,
                           [this] { return stopping_; });
}

bool ScheduledTasks::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void ScheduledTasks::waitForOwnerActions() {
  if (state_.removed) {
    LOG("Relay removed. No need to wait for owner actions");
    return;
  }
  auto staked = state_.relay->IsStaked();
  while (staked.err || !staked.value()) {
    if (staked.err) LOG(staked.err);
    state_.ready = false;
    LOG("Waiting for stake...");
    if (!pause(kStakeWait)) return;
    staked = state_.relay->IsStaked();
  }

  auto balance = state_.relay->Balance();
  if (balance.err) {
    // The run goes on without waiting for funding; the readiness gate asks
    // for the balance again on every request.
    LOG(balance.err);
    return;
  }
  while (balance.err || balance.value() <= FundedAbove()) {
    state_.ready = false;
    LOG("Server's balance too low. Waiting for funding...");
    if (!pause(kBalanceWait)) return;
    balance = state_.relay->Balance();  // a failure counts as too low, unlogged
  }
  LOG("Relay funded. Balance:", balance.value());
}

void ScheduledTasks::refreshBlockchainView() {
  if (state_.removed) {
    LOG("Relay removed. No need to wait for owner actions");
    return;
  }
  waitForOwnerActions();
  if (stopping()) return;

  auto date = state_.relay->RegistrationDate();
  while (date.err || date.value() == 0) {
    if (date.err) LOG(date.err);
    state_.ready = false;
    if (!pause(kRegistrationWait)) return;
    date = state_.relay->RegistrationDate();
  }

  base::Error err = state_.relay->RefreshGasPrice();
  while (err) {
    LOG(err);
    state_.ready = false;
    if (!pause(kGasPriceWait)) return;
    err = state_.relay->RefreshGasPrice();
  }
  LOG("GasPrice:", state_.relay->GasPrice());

  // The nonce counter catches up with the node before the first request is
  // admitted against it; without that the relay does not serve this period.
  if (base::Error synced = state_.relay->SyncNonce()) {
    LOG(synced);
    state_.ready = false;
    return;
  }
  state_.ready = true;
}

void ScheduledTasks::updatePendingTxs() {
  if (state_.removed) {
    LOG("Relay removed. No need to wait for owner actions");
    return;
  }
  waitForOwnerActions();
  if (stopping()) return;
  LOG("Updating unconfirmed txs...");
  auto updated = state_.relay->UpdateUnconfirmedTransactions();
  if (updated.err) LOG("Error updating unconfirmed txs", updated.err);
}

void ScheduledTasks::keepAlive() {
  if (state_.removed) {
    LOG("Relay removed. No need to reregister");
    return;
  }
  waitForOwnerActions();
  if (stopping()) return;

  auto date = state_.relay->RegistrationDate();
  const int64_t when = date.err ? 0 : date.value();
  LOG("when registered:", when, "unix:", LocalTimeText(when));
  if (date.err) {
    LOG(date.err);
  } else if (base::UnixSeconds(clock_->Now()) - when < kRecentRegistration) {
    LOG("Relay registered lately. No need to reregister");
    return;
  }

  LOG("Registering relay...");
  for (;;) {
    base::Error err = state_.relay->RegisterRelay();
    if (!err) {
      LOG("Done registering");
      return;
    }
    LOG(err);
    LOG("Trying to register again...");
    if (!pause(kRegisterWait)) return;
  }
}

void ScheduledTasks::stopServingOnRelayRemoved() {
  auto isRemoved = state_.relay->IsRemoved();
  if (isRemoved.err) {
    // `removed` stays clear: this watcher ends with the run that sets it,
    // so it is never set here before.
    state_.removed = false;
    LOG(isRemoved.err);
    return;
  }
  if (!isRemoved.value()) {
    state_.removed = false;
    return;
  }
  state_.removed = true;
  LOG("Relay removed. Listening to Unstaked event");
  {
    // Under the lock, so that a stop sees the watcher or keeps it from
    // starting.
    std::lock_guard lock(mu_);
    if (!stopping_) {
      unstakeWatcher_ = utils::schedule([this] { shutdownOnRelayUnstaked(); }, state_.basePeriod,
                                        milliseconds(0));
    }
  }
  // This run is the watcher's last.
  if (auto self = utils::CurrentTask()) self->Stop();
}

void ScheduledTasks::shutdownOnRelayUnstaked() {
  auto unstaked = state_.relay->IsUnstaked();
  if (unstaked.err) {
    LOG(unstaked.err);
    return;
  }
  if (!unstaked.value()) return;
  LOG("Relay removed. Listening to Unstaked event");
  LOG("Relay unstaked. Sending balance back to owner");
  if (!pause(kBeforeSendBack)) return;
  // The engine logs each failure itself.
  while (base::Error err = state_.relay->SendBalanceToOwner()) {
    if (!pause(kSendBackWait)) return;
  }
  // Serve returns "http: Server closed" on the main thread, which ends the
  // daemon with that fatal line.
  if (closeListener_) closeListener_();
}

void ScheduledTasks::Start() {
  const milliseconds period = state_.basePeriod;
  std::lock_guard lock(mu_);
  keepAliveTask_ = utils::schedule([this] { keepAlive(); }, kKeepAlivePeriods * period, 0ms);
  refreshBlockchainViewTask_ = utils::schedule([this] { refreshBlockchainView(); }, period, 0ms);
  updatePendingTxsTask_ = utils::schedule([this] { updatePendingTxs(); }, period, 0ms);
  stopServingOnRelayRemovedTask_ =
      utils::schedule([this] { stopServingOnRelayRemoved(); }, period, 0ms);
}

void ScheduledTasks::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (const auto& task : {keepAliveTask_, refreshBlockchainViewTask_, updatePendingTxsTask_,
                           stopServingOnRelayRemovedTask_, unstakeWatcher_}) {
    if (task) task->Stop();
  }
  stopCv_.notify_all();
}

bool ScheduledTasks::Wait(milliseconds timeout) const {
  std::vector<utils::StopSignal> tasks;
  {
    std::lock_guard lock(mu_);
    tasks = {keepAliveTask_, refreshBlockchainViewTask_, updatePendingTxsTask_,
             stopServingOnRelayRemovedTask_, unstakeWatcher_};
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const auto& task : tasks) {
    if (!task) continue;
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!task->Wait(std::max(left, 0ms))) return false;
  }
  return true;
}

utils::StopSignal ScheduledTasks::RemovalWatcher() const {
  std::lock_guard lock(mu_);
  return stopServingOnRelayRemovedTask_;
}

utils::StopSignal ScheduledTasks::UnstakeWatcher() const {
  std::lock_guard lock(mu_);
  return unstakeWatcher_;
}

}  // namespace quenvar
