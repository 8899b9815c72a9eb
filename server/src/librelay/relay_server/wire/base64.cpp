#include "librelay/relay_server/wire/base64.h"

#include <array>
#include <cstdint>

namespace relay::wire {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

base::Error Illegal(size_t offset) {
  return base::Errorf("illegal base64 data at input byte {}", offset);
}

}  // namespace

std::string EncodeBase64(eth::BytesView b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = b.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{b[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

base::Result<eth::Bytes> DecodeBase64(std::string_view s) {
  eth::Bytes out;
  out.reserve(s.size() / 4 * 3);
  // One group of four characters at a time; `offsets` keeps where each came
  // from for the error text.
  std::array<int, 4> group{};
  std::array<size_t, 4> offsets{};
  size_t filled = 0;
  size_t fill = 0;     // "=" characters seen in the current group
  bool ended = false;  // a group with fill characters closed the data
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n') continue;
    if (ended) return Illegal(i);
    if (c == '=') {
      // Fill may stand only in the last two places of a group.
      if (filled < 2) return Illegal(i);
      ++fill;
    } else {
      // The table holds -1 for a character outside the alphabet: read signed.
      int v = kDecode[static_cast<uint8_t>(c)];  // NOLINT(bugprone-signed-char-misuse)
      if (v < 0 || fill > 0) return Illegal(i);
      group[filled] = v;
    }
    offsets[filled] = i;
    if (++filled < 4) continue;
    uint32_t v = uint32_t(group[0]) << 18 | uint32_t(group[1]) << 12;
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (fill < 2) {
      v |= uint32_t(group[2]) << 6;
      out.push_back(static_cast<uint8_t>(v >> 8));
    }
    if (fill < 1) {
      v |= uint32_t(group[3]);
      out.push_back(static_cast<uint8_t>(v));
    }
    ended = fill > 0;
    filled = 0;
    fill = 0;
  }
  if (filled != 0) return Illegal(fill > 0 ? offsets[filled - 1] : s.size());
  return out;
}

}  // namespace relay::wire
