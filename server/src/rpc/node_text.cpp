#include "rpc/node_text.h"

#include <fmt/format.h>

namespace rpc {

std::string NodeText(std::string_view text, std::size_t maxBytes) {
  std::size_t keep = text.size();
  if (keep > maxBytes) {
    keep = maxBytes;
    // Back off to the start of a UTF-8 sequence (continuation bytes are
    // 10xxxxxx), so that the cut leaves no half character.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) --keep;
  }
  std::string out;
  out.reserve(keep + 32);
  for (char ch : text.substr(0, keep)) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  if (keep < text.size()) out += fmt::format("... ({} more bytes)", text.size() - keep);
  return out;
}

}  // namespace rpc
