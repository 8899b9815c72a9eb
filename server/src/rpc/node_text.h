#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rpc {

/// The most bytes of a node's own text (an error message, an HTTP error
/// body) carried into one of our error texts.
inline constexpr std::size_t kMaxNodeTextBytes = 512;

/// Text that a node supplied, made fit for one log line and cut to
/// `maxBytes`: base::LogText with the node's own bound.
std::string NodeText(std::string_view text, std::size_t maxBytes = kMaxNodeTextBytes);

}  // namespace rpc
