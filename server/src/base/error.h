#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace base {

/// What kind of failure an error is, beside its text. A metric or a decision
/// reads the kind, never the text: texts may be reworded (and a node's come
/// in many wordings), kinds stay.
enum class ErrorKind : uint8_t {
  kUnspecified,  ///< none of the kinds below
  kTimedOut,     ///< a time limit ran out before the peer's answer was complete
  kNotFound,     ///< the node knows no such block, transaction or receipt (yet)
  /// The node refused a transaction signed without chain id: it takes
  /// replay-protected (EIP-155) transactions only.
  kUnprotectedRefused,
  kHelpRequested,  ///< the command line asked for the usage text
  /// The hub holds no registration of the relay in its window that fits the
  /// relay's terms: an answer, not a failure to ask.
  kNoRegistration,

  // A relay request refused by the relay's terms or by the hub:
  kWrongHub,                ///< names another hub than the relay's
  kUnacceptableFee,         ///< offers less than the relay's fee
  kUnacceptableGasPrice,    ///< offers less than the relay's gas price
  kUnacceptableNonceBound,  ///< its nonce bound is below the relay's next nonce
  kCanRelayRefused,         ///< the hub's canRelay answered a status other than 0
  kDepositTooLow,           ///< the recipient's deposit is below the maximum charge
  kInvalidEncodedFunction,  ///< its call data is not even prefixed
};

/// An error value: either absent (no error) or present with a message text
/// and a kind.
/// Operations return it beside their result; callers test it first. It
/// cannot be dropped silently: a caller that means to ignore one says so
/// with `(void)` and a reason.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), present_(true) {}
  Error(ErrorKind kind, std::string message) : Error(std::move(message)) { kind_ = kind; }

  /// An error that the peer stated in a complete answer (a JSON-RPC error
  /// object): the request was received and declined. Any other error, a lost
  /// connection, a time-out or an answer that could not be read, leaves open
  /// what became of the request.
  static Error Answered(std::string message, ErrorKind kind = ErrorKind::kUnspecified) {
    Error e(kind, std::move(message));
    e.answered_ = true;
    return e;
  }

  /// True when an error is present.
  explicit operator bool() const noexcept { return present_; }
  const std::string& Message() const noexcept { return message_; }
  /// True for an error the peer stated itself (see Answered).
  bool IsAnswer() const noexcept { return answered_; }
  /// The kind; kUnspecified for no error.
  ErrorKind Kind() const noexcept { return kind_; }
  /// True when an error of this kind is present.
  bool Is(ErrorKind kind) const noexcept { return present_ && kind_ == kind; }

  /// Errors compare by presence and text; where they came from and their
  /// kind are not part of their value.
  friend bool operator==(const Error& a, const Error& b) {
    return a.present_ == b.present_ && a.message_ == b.message_;
  }

 private:
  std::string message_;
  bool present_ = false;
  bool answered_ = false;
  ErrorKind kind_ = ErrorKind::kUnspecified;
};

/// Makes an error from an fmt format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

/// Makes an error of a kind from an fmt format string.
template <typename... Args>
Error Errorf(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return Error(kind, fmt::format(format, std::forward<Args>(args)...));
}

namespace detail {
/// Reading the value of a failed result is a programming fault: in builds
/// with assertions it ends the process at once, with the error it carried,
/// instead of going on with a default value.
[[noreturn]] inline void ValueOfFailedResult(const Error& err) {
  std::fprintf(stderr, "base::Result: value read after error: %s\n", err.Message().c_str());
  std::abort();
}
}  // namespace detail

/// A result or an error, never both: the value is there only when `err` is
/// absent. Where an operation hands back a value together with an error (a
/// transaction that was sent but not recorded), it returns a Partial.
template <typename T>
class [[nodiscard]] Result {
 public:
  /// The error; absent when the value is good.
  Error err;

  Result() = default;
  Result(T v) : value_(std::move(v)) {}   // NOLINT: implicit by design
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return !err; }

  /// The value; only to be read when there is no error.
  const T& value() const& {
    Check();
    return value_;
  }
  T& value() & {
    Check();
    return value_;
  }
  T&& value() && {
    Check();
    return std::move(value_);
  }

 private:
  void Check() const {
#ifndef NDEBUG
    if (err) detail::ValueOfFailedResult(err);
#endif
  }

  T value_{};
};

/// A value that may come together with an error, both meaningful at once:
/// the relay's send operations return the transaction they handed to the
/// node beside the store's error when it could not be recorded. Callers
/// test the error first and then decide what the value means.
template <typename T>
struct [[nodiscard]] Partial {
  T value{};
  Error err;

  Partial() = default;
  Partial(T v) : value(std::move(v)) {}    // NOLINT: implicit by design
  Partial(Error e) : err(std::move(e)) {}  // NOLINT: implicit by design
  Partial(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const noexcept { return !err; }
};

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Message(), ctx);
  }
};
