/*
 * Turns arbitrary bytes into printable text in one left-to-right pass. The three public functions
 * share one escaping loop and differ in the flags they pass it and in what they put around its
 * result. The loop appends to a string its caller owns, so an opening quote or a cut note simply
 * goes before or after it. Nothing is kept between calls.
 */
#include "base/quote.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace base {
namespace {

enum Escapes : unsigned {
  kControls = 0,           // bytes below 0x20 and DEL: always
  kQuoteMark = 1u << 0,    // '"'
  kBackslash = 1u << 1,    // '\'
  kInvalidUtf8 = 1u << 2,  // bytes that begin no valid UTF-8 sequence
  kC1 = 1u << 3,           // U+0080 to U+009F
};

void AppendHexByte(std::string& out, unsigned char c) {
  fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
}

void AppendEscaped(std::string& out, std::string_view s, unsigned escapes) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += (escapes & kQuoteMark) ? "\\\"" : "\"";
        continue;
      case '\\':
        out += (escapes & kBackslash) ? "\\\\" : "\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      AppendHexByte(out, c);
    } else if (c < 0x80 || !(escapes & kInvalidUtf8)) {
      // Without kInvalidUtf8 bytes from 0x80 up pass here one by one, so kC1 has an effect only
      // together with that flag.
      out.push_back(static_cast<char>(c));
    } else if (size_t n = Utf8SequenceLength(s, i); n == 0) {
      // Only this byte is escaped; the next turn judges the following one afresh.
      AppendHexByte(out, c);
    } else if ((escapes & kC1) && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      AppendHexByte(out, c);
      AppendHexByte(out, static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out.append(s.substr(i, n));
      // The loop's own ++i adds the last step: for n = 3, 2 here and 1 there.
      i += n - 1;
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s, kQuoteMark | kBackslash | kInvalidUtf8);
  out += "\"";
  return out;
}

std::string LogText(std::string_view s, size_t maxBytes) {
  size_t keep = s.size();
  if (keep > maxBytes) {
    // s[keep] is the first byte dropped, in range because keep < s.size().
    keep = maxBytes;
    // Back off to the start of a UTF-8 sequence (continuation bytes are
    // 10xxxxxx), so that the cut leaves no half character; at most three.
    for (int k = 0; k < 3 && keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xc0) == 0x80;
         ++k) {
      --keep;
    }
  }
  std::string out;
  out.reserve(keep + 32);
  AppendEscaped(out, s.substr(0, keep), kBackslash | kInvalidUtf8 | kC1);
  if (keep < s.size()) out += fmt::format("... ({} more bytes)", s.size() - keep);
  return out;
}

std::string OneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, kControls);
  return out;
}

}  // namespace base
