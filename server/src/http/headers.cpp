/*
 * Stores header fields as a flat list in arrival order and finds them by linear scan. Add puts a
 * name into canonical form once, while lookups compare letters without regard to case and so need
 * no converted copy of the name asked for. Storing does not check names or values; ValidHeaderName
 * and ValidHeaderValue are separate tests for the caller to apply.
 */
#include "http/headers.h"

#include <algorithm>
#include <array>

namespace http {
namespace {

// The token characters of RFC 7230, as a table (names are checked on every
// request and reply).
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool IsTokenChar(char c) {
  // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
  return kTokenChars[static_cast<unsigned char>(c)];
}

// Changes ASCII letters only, whatever the locale.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // Most names come canonical already: one pass to see it.
  bool upper = true;
  bool canonical = true;
  for (char c : name) {
    // One character outside the token set leaves the whole name as given, even if earlier letters
    // would have changed.
    if (!IsTokenChar(c)) return out;
    canonical = canonical && (upper ? Upper(c) : Lower(c)) == c;
    upper = c == '-';
  }
  if (canonical) return out;
  upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so UTF-8 text is allowed.
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

void Headers::Set(std::string_view name, std::string value) {
  // Removing first means the new field goes to the end, not to the old one's place.
  Del(name);
  Add(name, std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameName(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    // Returns a copy, so later changes to the fields do not affect it.
    if (SameName(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return SameName(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) out.push_back(f.second);
  }
  return out;
}

}  // namespace http
