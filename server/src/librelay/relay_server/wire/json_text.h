#pragma once

// Small pieces of compact JSON text shared by the wire encoders.

#include <string>
#include <string_view>

namespace relay::wire {

/// Appends `s` as a JSON string: in double quotes, with quotes, backslashes
/// and control characters escaped (\" \\ \b \f \n \r \t, other control bytes
/// as \u00XX). Valid UTF-8 stays as it is; a byte that is not part of a
/// valid UTF-8 sequence becomes U+FFFD, so the text is always valid JSON.
void AppendJsonString(std::string& out, std::string_view s);

/// `s` as a JSON string (see AppendJsonString).
std::string JsonString(std::string_view s);

}  // namespace relay::wire
