/*
 * Blocks the calling thread; with shortSleep set, even a shorter d becomes kShortSleep.
 */
#include "utils/sleep.h"

#include <thread>

namespace utils {

void sleep(std::chrono::milliseconds d, bool shortSleep) {
  std::this_thread::sleep_for(shortSleep ? kShortSleep : d);
}

}  // namespace utils
