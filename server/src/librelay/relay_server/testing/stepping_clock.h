#pragma once

// A clock that moves only when the code under test sleeps, or when the test
// moves it: awaiting a receipt for 60 s then takes no time at all.

#include <atomic>
#include <chrono>

#include "base/clock.h"

namespace relay::testing {

class SteppingClock final : public base::IClock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  /// Moves with Now(), unless the wall clock is stepped with Step().
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(ns_.load() - step_.load()));
  }
  /// Steps the wall clock alone, as an operator or NTP would.
  void Step(std::chrono::nanoseconds d) {
    ns_ += d.count();
    step_ += d.count();
  }
  /// Sleeping moves this clock at once.
  void SleepFor(std::chrono::nanoseconds d) const override { ns_ += d.count(); }
  /// A sleep function for awaitTransactionMined that moves this clock.
  auto Sleeper() {
    return [this](std::chrono::nanoseconds d) { ns_ += d.count(); };
  }
  /// Moves the clock on, as time passing outside the code under test.
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  /// The time slept so far.
  std::chrono::nanoseconds Elapsed() const { return std::chrono::nanoseconds(ns_.load() - kStart); }

 private:
  // Far from the epoch, like a real time.
  static constexpr int64_t kStart = int64_t{1'700'000'000} * 1'000'000'000;
  mutable std::atomic<int64_t> ns_{kStart};
  std::atomic<int64_t> step_{0};
};

}  // namespace relay::testing
