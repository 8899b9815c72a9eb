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
  std::atomic<int64_t> ns_{kStart};
};

}  // namespace relay::testing
