#include "utils/log_value.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace utils {
namespace {

// Shortest round-trip digits: plain notation for decimal exponents in
// [-4, 6), d.ddde±XX otherwise. std::to_chars gives the shortest digits in
// both notations, and its exponent form (sign, two digits at least) is the
// one we want.
template <typename F>
std::string FormatShortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  if (v == 0 || (exp >= -4 && exp < 6)) {
    auto fixed = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
  }
  return std::string(s);
}

}  // namespace

std::string FormatFloat(double v) {
  return FormatShortest(v);
}

std::string FormatFloat(float v) {
  return FormatShortest(v);
}

std::string FormatByteList(eth::BytesView b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", b[i]);
  }
  out += ']';
  return out;
}

}  // namespace utils
