/*
 * Builds a key file's name by splitting the time into whole UTC seconds and leftover nanoseconds.
 */
#include "keystore/key_file_name.h"

#include <fmt/format.h>

#include <ctime>

#include "eth/hex.h"

namespace keystore {

std::string KeyFileName(std::chrono::system_clock::time_point t, const eth::Address& address) {
  using namespace std::chrono;
  // Floor rounds down even before 1970, so nanos stays in 0 to 999999999 and fits its nine digits.
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("UTC--{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:09d}Z--{}",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     nanos, eth::HexNoPrefix(address));
}

}  // namespace keystore
