#pragma once

#include <chrono>
#include <memory>

namespace base {

/// A replaceable source of the current time.
class IClock {
 public:
  virtual ~IClock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

/// The system's wall clock.
std::shared_ptr<const IClock> SystemClock();

/// Whole seconds since the Unix epoch.
inline int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace base
