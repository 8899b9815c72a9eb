#pragma once

#include <string>
#include <string_view>

namespace base {

/// The text in double quotes with quotes, backslashes and control characters
/// escaped (\a \b \f \n \r \t \v, other control bytes and invalid UTF-8 as
/// \xNN); valid UTF-8 sequences stay as they are. The %q form of messages.
std::string Quote(std::string_view s);

}  // namespace base
