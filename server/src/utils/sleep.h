#pragma once

#include <chrono>

namespace utils {

/// The pause of every fixed wait while the short-sleep switch is set.
inline constexpr std::chrono::milliseconds kShortSleep{100};

/// Pauses the calling thread for `d`, or for 100 ms when `shortSleep` is set.
void sleep(std::chrono::milliseconds d, bool shortSleep);

}  // namespace utils
