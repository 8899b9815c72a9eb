/*
 * Provides one shared wall clock for the process, created on the first SystemClock() call; Steady
 * and SleepFor keep IClock's defaults.
 */
#include "base/clock.h"

namespace base {
namespace {
class SystemClockImpl final : public IClock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};
}  // namespace

std::shared_ptr<const IClock> SystemClock() {
  static const auto clock = std::make_shared<const SystemClockImpl>();
  return clock;
}

}  // namespace base
