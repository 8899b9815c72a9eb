#pragma once

#include <chrono>
#include <memory>
#include <thread>

namespace base {

/// A replaceable source of the current time.
class IClock {
 public:
  virtual ~IClock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  /// A time that only moves forward, for measuring waits: a step of the wall
  /// clock neither stretches nor cuts them.
  virtual std::chrono::steady_clock::time_point Steady() const {
    return std::chrono::steady_clock::now();
  }
  /// Pauses the calling thread for `d` of this clock's time.
  virtual void SleepFor(std::chrono::nanoseconds d) const { std::this_thread::sleep_for(d); }
};

/// The system's wall clock.
std::shared_ptr<const IClock> SystemClock();

/// Whole seconds since the Unix epoch.
inline int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace base
