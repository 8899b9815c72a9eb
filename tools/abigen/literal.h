#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace abigen {

/// `text` as a sequence of adjacent C++ string literals, one per line, each
/// line indented by `indent` spaces and at most `width` columns wide (a
/// single escape may overrun). Quotes, backslashes and bytes outside
/// printable ASCII are escaped (the latter as three-digit octal), so the
/// literal's bytes are exactly those of `text`.
std::string StringLiteralLines(std::string_view text, size_t indent, size_t width);

}  // namespace abigen
