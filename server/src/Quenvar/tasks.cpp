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

// Clears `ready` when the readiness run does not finish (an exception).
class ClearReadyUnlessFinished {
 public:
  explicit ClearReadyUnlessFinished(std::atomic<bool>& ready) : ready_(ready) {}
  ClearReadyUnlessFinished(const ClearReadyUnlessFinished&) = delete;
  ClearReadyUnlessFinished& operator=(const ClearReadyUnlessFinished&) = delete;
  ~ClearReadyUnlessFinished() {
    if (!finished_) ready_ = false;
  }
  void Finished() { finished_ = true; }

 private:
  std::atomic<bool>& ready_;
  bool finished_ = false;
};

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
    if (staked.err && stakeAnswer_.Tolerate()) break;  // still staked, as last seen
    if (!staked.err) stakeAnswer_.Bad();
    state_.ready = false;
    LOG("Waiting for stake...");
    if (!pause(kStakeWait)) return;
    staked = state_.relay->IsStaked();
  }
  if (!staked.err) stakeAnswer_.Good();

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
  ClearReadyUnlessFinished guard(state_.ready);
  if (state_.removed) {
    LOG("Relay removed. No need to wait for owner actions");
    guard.Finished();
    return;
  }
  waitForOwnerActions();
  if (stopping()) return;

  auto date = state_.relay->RegistrationDate();
  while (date.err || date.value() == 0) {
    if (date.err) LOG(date.err);
    // A node error, not the hub's answer that no registration fits.
    const bool nodeError = date.err && !date.err.Is(base::ErrorKind::kNoRegistration);
    if (nodeError && registrationAnswer_.Tolerate()) break;
    if (!nodeError) registrationAnswer_.Bad();
    state_.ready = false;
    if (!pause(kRegistrationWait)) return;
    date = state_.relay->RegistrationDate();
  }
  if (!date.err) registrationAnswer_.Good();

  base::Error err = state_.relay->RefreshGasPrice();
  while (err) {
    LOG(err);
    // The last price stays in use for a transient failure.
    if (gasPriceAnswer_.Tolerate() && state_.relay->GasPrice() != 0) break;
    state_.ready = false;
    if (!pause(kGasPriceWait)) return;
    err = state_.relay->RefreshGasPrice();
  }
  if (!err) gasPriceAnswer_.Good();
  LOG("GasPrice:", state_.relay->GasPrice());

  // The nonce counter catches up with the node before the first request is
  // admitted against it; without that the relay does not serve this period.
  if (base::Error synced = state_.relay->SyncNonce()) {
    LOG(synced);
    if (!nonceAnswer_.Tolerate()) {
      state_.ready = false;
      guard.Finished();
      return;
    }
  } else {
    nonceAnswer_.Good();
  }
  state_.ready = true;
  guard.Finished();
}

void ScheduledTasks::updatePendingTxs() {
  if (state_.removed) {
    LOG("Relay removed. No need to wait for owner actions");
    // A pending transaction below the balance transfer's nonce holds the
    // transfer back: maintenance goes on until the balance has been sent.
    if (balanceSent_) return;
    auto updated = state_.relay->UpdateUnconfirmedTransactions();
    if (updated.err) LOG("Error updating unconfirmed txs", updated.err);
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
    // Young, but the window is measured in blocks: on a fast chain the
    // registration may leave it before the next run, and the relay would
    // stop serving until then.
    const auto horizon =
        std::chrono::duration_cast<std::chrono::seconds>(2 * kKeepAlivePeriods * state_.basePeriod);
    auto lapses = state_.relay->RegistrationLapsesWithin(horizon);
    if (lapses.err) LOG(lapses.err);
    if (lapses.err || !lapses.value()) {
      LOG("Relay registered lately. No need to reregister");
      return;
    }
    LOG("Registration leaves the RegistrationBlockRate window before the next check");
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
  balanceSent_ = true;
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
