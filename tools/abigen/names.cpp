/*
 * Turns ABI names into C++ identifiers along two separate paths. Member names lose their
 * underscores and have the first letter of each part raised; parameter names keep their case and
 * inner underscores, and are then checked against the keywords and the generated code's own names.
 * Both paths drop characters that no identifier can hold. Different inputs may give the same
 * result, as "a_b" and "aB" both become the member name "AB".
 */
#include "names.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>

namespace abigen {
namespace {

// Besides keywords and alternative tokens, this holds words that are special only in some contexts
// (final, override, import, module) and the macro name assert, so parameters with those names are
// changed too.
constexpr std::string_view kKeywords[] = {
    "alignas",       "alignof",     "and",
    "and_eq",        "asm",         "auto",
    "bitand",        "bitor",       "bool",
    "break",         "case",        "catch",
    "char",          "char8_t",     "char16_t",
    "char32_t",      "class",       "compl",
    "concept",       "const",       "consteval",
    "constexpr",     "constinit",   "const_cast",
    "continue",      "co_await",    "co_return",
    "co_yield",      "decltype",    "default",
    "delete",        "do",          "double",
    "dynamic_cast",  "else",        "enum",
    "explicit",      "export",      "extern",
    "false",         "float",       "for",
    "friend",        "goto",        "if",
    "inline",        "int",         "long",
    "mutable",       "namespace",   "new",
    "noexcept",      "not",         "not_eq",
    "nullptr",       "operator",    "or",
    "or_eq",         "private",     "protected",
    "public",        "register",    "reinterpret_cast",
    "requires",      "return",      "short",
    "signed",        "sizeof",      "static",
    "static_assert", "static_cast", "struct",
    "switch",        "template",    "this",
    "thread_local",  "throw",       "true",
    "try",           "typedef",     "typeid",
    "typename",      "union",       "unsigned",
    "using",         "virtual",     "void",
    "volatile",      "wchar_t",     "while",
    "xor",           "xor_eq",      "final",
    "override",      "import",      "module",
    "assert",
};

// Names the generated members use for their own parameters and locals.
constexpr std::string_view kReserved[] = {"opts", "sink", "log", "out", "err", "c"};

bool IsIdentChar(char ch) {
  // The cast matters because isalnum is undefined for negative values, which a plain char may hold
  // for non-ASCII bytes.
  return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_';
}

// Built by appending: g++ 12 at -O3 reports a false -Wrestrict overlap for
// std::string::insert at the front and for operator+ of a literal.
std::string Prefixed(std::string_view prefix, std::string_view rest) {
  std::string out;
  out.reserve(prefix.size() + rest.size());
  out.append(prefix);
  out.append(rest);
  return out;
}

}  // namespace

std::string Capitalise(std::string_view name) {
  std::string out;
  bool raise = true;
  for (char ch : name) {
    if (ch == '_') {
      raise = true;
      continue;
    }
    if (!IsIdentChar(ch)) continue;
    out.push_back(raise ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch);
    raise = false;
  }
  // A digit also uses up the pending raise, so "2fa" becomes "2fa" and then "V2fa", with the f
  // left small.
  if (!out.empty() && std::isdigit(static_cast<unsigned char>(out[0]))) out = Prefixed("V", out);
  return out;
}

bool IsCppKeyword(std::string_view name) {
  return std::find(std::begin(kKeywords), std::end(kKeywords), name) != std::end(kKeywords);
}

std::string ParamName(std::string_view name, size_t index) {
  std::string out;
  for (char ch : name) {
    // Underscores are dropped only while nothing has been kept yet: "_a_b" gives "a_b".
    if (IsIdentChar(ch) && !(out.empty() && ch == '_')) out.push_back(ch);
  }
  if (out.empty()) return Prefixed("arg", std::to_string(index));
  if (std::isdigit(static_cast<unsigned char>(out[0]))) out = Prefixed("arg", out);
  // The test runs on the stripped name, so "_new" first becomes "new" and then "new_".
  if (IsCppKeyword(out) ||
      std::find(std::begin(kReserved), std::end(kReserved), out) != std::end(kReserved)) {
    out.push_back('_');
  }
  return out;
}

}  // namespace abigen
