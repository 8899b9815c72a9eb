#pragma once

// Overwrites secret bytes (a pass phrase) with zeros in a way the compiler
// may not drop as a dead store, before the memory is released or reused.

#include <atomic>
#include <cstddef>
#include <string>

namespace utils {

inline void SecureWipe(void* data, size_t size) noexcept {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

/// Zeroes the whole buffer (its capacity, so bytes of a longer former
/// content go too), then empties the string.
inline void SecureWipe(std::string& s) noexcept {
  SecureWipe(s.data(), s.capacity());
  s.clear();
}

/// Wipes the string it was given when it goes out of scope.
class ScopedWipe {
 public:
  explicit ScopedWipe(std::string& s) noexcept : s_(s) {}
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;
  ~ScopedWipe() { SecureWipe(s_); }

 private:
  std::string& s_;
};

}  // namespace utils
