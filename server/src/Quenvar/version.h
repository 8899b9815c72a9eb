#pragma once

#include <string_view>

namespace quenvar {

/// The daemon's version, logged at start and reported to clients.
inline constexpr std::string_view kVersion = "0.4.0";

}  // namespace quenvar
