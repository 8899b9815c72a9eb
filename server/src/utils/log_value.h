#pragma once

// How values are written into log lines and messages: the plain (%v) form.
//
//   text                     unchanged
//   bool                     true / false
//   integers, eth::BigInt    decimal
//   float, double            shortest round-trip digits, exponent form exactly
//                            when the decimal exponent is < -4 or >= 6
//                            (1e+11, 123456, 1.234567e+06, 1e-05)
//   eth::Address             "0x" and the EIP-55 checksummed hexadecimal
//   eth::Hash                "0x" and 64 lowercase hexadecimal digits
//   other FixedBytes, bytes  bracketed decimal byte values: [1 2 3]
//   base::Error              its message; "<nil>" when absent
//   enums                    the underlying integer
//   anything fmt can format  as fmt's "{}" writes it
//
// A private key has no log form on purpose.

#include <fmt/format.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/bytes.h"
#include "eth/fixed_bytes.h"

namespace eth {
class PrivateKey;
}  // namespace eth

namespace utils {

/// The shortest decimal text that reads back as the same value, in plain
/// notation or, when the decimal exponent of the first digit is below -4 or
/// at least 6, as d.ddde±XX (two exponent digits at least). Infinities are
/// "+Inf" and "-Inf", not-a-number is "NaN".
std::string FormatFloat(double v);
std::string FormatFloat(float v);

/// "[1 2 3]": the decimal byte values, single spaces, in brackets.
std::string FormatByteList(eth::BytesView b);

namespace internal {
template <typename T>
struct IsFixedBytes : std::false_type {};
template <size_t N>
struct IsFixedBytes<eth::FixedBytes<N>> : std::true_type {};

template <typename T>
constexpr bool kIsBigIntExpression = boost::multiprecision::is_number<T>::value ||
                                     boost::multiprecision::is_number_expression<T>::value;
}  // namespace internal

/// Appends the plain form of `v` to `out`.
template <typename T>
void AppendLogValue(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  static_assert(!std::is_same_v<U, eth::PrivateKey>, "a private key is never logged");
  static_assert(!std::is_same_v<U, char>, "log a char as text or as an integer explicitly");
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    out += v == nullptr ? std::string_view("<nil>") : std::string_view(v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<U>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (std::is_enum_v<U>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    if constexpr (std::is_same_v<U, float>) {
      out += FormatFloat(v);
    } else {
      out += FormatFloat(static_cast<double>(v));
    }
  } else if constexpr (internal::kIsBigIntExpression<U>) {
    out += eth::ToDecimal(eth::BigInt(v));
  } else if constexpr (std::is_same_v<U, eth::Address>) {
    out += eth::Checksum(v);
  } else if constexpr (std::is_same_v<U, eth::Hash>) {
    out += v.Hex();
  } else if constexpr (internal::IsFixedBytes<U>::value ||
                       std::is_convertible_v<const U&, eth::BytesView>) {
    out += FormatByteList(eth::BytesView(v));
  } else if constexpr (std::is_same_v<U, base::Error>) {
    out += v ? std::string_view(v.Message()) : std::string_view("<nil>");
  } else if constexpr (fmt::is_formattable<U>::value) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else {
    static_assert(sizeof(U) == 0, "no log form for this type");
  }
}

/// The plain form of `v`.
template <typename T>
std::string LogValue(const T& v) {
  std::string out;
  AppendLogValue(out, v);
  return out;
}

/// The operands in their plain forms joined by single spaces (a text that
/// ends in a blank is followed by two blanks).
template <typename... Args>
std::string JoinOperands(const Args&... args) {
  std::string out;
  bool first = true;
  auto append = [&](const auto& v) {
    if (!first) out += ' ';
    first = false;
    AppendLogValue(out, v);
  };
  (append(args), ...);
  (void)append;  // unused when there are no operands
  return out;
}

namespace internal {
template <typename T>
struct AsOperandText {
  using type = std::string_view;
};
}  // namespace internal

/// A format string checked at compile time against arguments that are all
/// rendered as text first.
template <typename... Args>
using OperandFormat = fmt::format_string<typename internal::AsOperandText<Args>::type...>;

/// Formats with fmt, each argument written in its plain form first, so "{}"
/// stands for the %v placeholder of our messages. A format given at run time
/// (fmt::runtime) that does not fit its arguments yields the format text and
/// "%!(<fmt's reason>)" instead of throwing.
template <typename... Args>
std::string FormatOperands(OperandFormat<Args...> format, const Args&... args) {
  try {
    return fmt::format(format, std::string_view(LogValue(args))...);
  } catch (const fmt::format_error& e) {
    fmt::string_view text = format;
    return std::string(text.data(), text.size()) + " %!(" + e.what() + ")";
  }
}

}  // namespace utils
