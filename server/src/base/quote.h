#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

/// The text in double quotes with quotes, backslashes and control characters
/// escaped (\a \b \f \n \r \t \v, other control bytes and invalid UTF-8 as
/// \xNN); valid UTF-8 sequences stay as they are. The %q form of messages.
std::string Quote(std::string_view s);

/// The most bytes of one outside text (a client's field, a node's message)
/// that LogText carries into a log line.
inline constexpr std::size_t kMaxLogTextBytes = 1024;

/// Text from outside (a client, a node) made fit for a log line: escaped as
/// by Quote but without the surrounding quotes and with double quotes left
/// as they are, and also the C1 control characters (U+0080 to U+009F, which
/// some terminals take as escape sequences) written as their \xNN bytes. So
/// the result holds no byte below 0x20, no DEL, no invalid UTF-8, and every
/// backslash in it begins an escape. Input beyond `maxBytes` bytes is cut
/// (never inside a UTF-8 sequence) and replaced by "... (N more bytes)".
std::string LogText(std::string_view s, std::size_t maxBytes = kMaxLogTextBytes);

/// A whole log message kept to one line: bytes below 0x20 and DEL escaped
/// as Quote escapes them; everything else stays as it is. The logger's last
/// guard for texts that did not pass through LogText.
std::string OneLine(std::string_view s);

}  // namespace base
