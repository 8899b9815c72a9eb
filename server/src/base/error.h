#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

namespace base {

/// An error value: either absent (no error) or present with a message text.
/// Operations return it beside their result; callers test it first.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), present_(true) {}

  /// True when an error is present.
  explicit operator bool() const noexcept { return present_; }
  const std::string& Message() const noexcept { return message_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.present_ == b.present_ && a.message_ == b.message_;
  }

 private:
  std::string message_;
  bool present_ = false;
};

/// Makes an error from an fmt format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

/// A result together with an error value. Both may be set at once where an
/// operation says so (a transaction that was sent but not recorded).
template <typename T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit by design
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit by design
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const noexcept { return !err; }
};

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Message(), ctx);
  }
};
