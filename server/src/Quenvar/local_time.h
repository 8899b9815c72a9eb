#pragma once

#include <cstdint>
#include <string>

namespace quenvar {

/// The instant `unixSeconds` in the local time zone as
/// "YYYY-MM-DD HH:MM:SS +hhmm ZONE", e.g. "2026-12-23 18:00:00 +0000 UTC":
/// date, time to the second, numeric offset and the zone's abbreviation.
std::string LocalTimeText(int64_t unixSeconds);

}  // namespace quenvar
