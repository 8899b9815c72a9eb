#include "literal.h"

#include <fmt/format.h>

namespace abigen {
namespace {

std::string Escape(unsigned char ch) {
  switch (ch) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    default:
      break;
  }
  // '?' is escaped against trigraph-like sequences in older dialects.
  if (ch < 0x20 || ch >= 0x7f || ch == '?') return fmt::format("\\{:03o}", ch);
  return std::string(1, static_cast<char>(ch));
}

}  // namespace

std::string StringLiteralLines(std::string_view text, size_t indent, size_t width) {
  const std::string pad(indent, ' ');
  // Room for the content on one line: the indent and two quotes are taken.
  const size_t room = width > indent + 2 ? width - indent - 2 : 1;
  std::string out;
  std::string line;
  auto flush = [&] {
    out += pad + "\"" + line + "\"\n";
    line.clear();
  };
  for (char c : text) {
    std::string piece = Escape(static_cast<unsigned char>(c));
    if (!line.empty() && line.size() + piece.size() > room) flush();
    line += piece;
  }
  if (!line.empty() || out.empty()) flush();
  return out;
}

}  // namespace abigen
