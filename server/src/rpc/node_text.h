#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rpc {

/// The most bytes of a node's own text (an error message, an HTTP error
/// body) carried into one of our error texts.
inline constexpr std::size_t kMaxNodeTextBytes = 512;

/// Text that a node supplied, made fit for one log line: line feed, carriage
/// return and tab written as "\n", "\r" and "\t", the other C0 control
/// characters and DEL as "\xNN"; other bytes (UTF-8 included) stay as they
/// are. Text beyond `maxBytes` bytes of the input is cut (never inside
/// a UTF-8 sequence) and replaced by "... (N more bytes)".
std::string NodeText(std::string_view text, std::size_t maxBytes = kMaxNodeTextBytes);

}  // namespace rpc
