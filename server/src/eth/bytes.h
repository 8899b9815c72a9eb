/*
 * Defines the owning and borrowed byte types and helpers between them and text.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace eth {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

// Copies nothing: the text must outlive the view.
inline BytesView AsBytes(std::string_view s) noexcept {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline Bytes ToBytes(std::string_view s) {
  auto v = AsBytes(s);
  return Bytes(v.begin(), v.end());
}

// `b` must not point into `out`, whose storage may move.
inline void Append(Bytes& out, BytesView b) {
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace eth
