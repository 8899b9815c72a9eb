#pragma once

#include <mutex>
#include <utility>

namespace relay {

/// A value that many threads read while others replace it whole. Readers get
/// a copy taken under a short lock, so they see the old value or the new one,
/// never a mixture. (A mutex rather than std::atomic<std::shared_ptr>:
/// libstdc++ 12's lock-bit implementation is invisible to ThreadSanitizer.)
template <typename T>
class SharedValue {
 public:
  SharedValue() = default;
  explicit SharedValue(T v) : value_(std::move(v)) {}
  SharedValue(const SharedValue&) = delete;
  SharedValue& operator=(const SharedValue&) = delete;

  T Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  void Store(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }

  /// Stores `v` only while the current value equals `expected`; returns
  /// whether it did.
  bool StoreIf(const T& expected, T v) {
    std::lock_guard lock(mu_);
    if (!(value_ == expected)) return false;
    value_ = std::move(v);
    return true;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace relay
