/*
 * Formats an instant in the process's local time zone, or as the bare number marked out of range.
 */
#include "Quenvar/local_time.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>

namespace quenvar {

std::string LocalTimeText(int64_t unixSeconds) {
  static std::once_flag tzOnce;
  // localtime_r need not read the TZ setting itself.
  std::call_once(tzOnce, [] { tzset(); });
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return fmt::format("{} (out of range)", unixSeconds);
  char text[96];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return std::string(text, n);
}

}  // namespace quenvar
