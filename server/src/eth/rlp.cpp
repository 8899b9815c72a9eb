/*
 * Encodes byte strings, integers and lists as RLP and decodes them again. Encoding appends to a
 * buffer, and a list's payload has to be complete before its header can be written. Decoding rests
 * on DecodePrefix, which splits one checked item off the front of the input; DecodeItem and
 * ListItems call it, and the integer readers work on the resulting items. Decoded items are views,
 * so the input buffer must stay alive and unchanged while they are used.
 */
#include "eth/rlp.h"

#include <array>

namespace eth::rlp {
namespace {

constexpr uint8_t kStringOffset = 0x80;
constexpr uint8_t kListOffset = 0xc0;
// Longest payload whose length fits in the first byte. Strings thus start with 0x80 to 0xb7, or
// 0xb8 to 0xbf in the long form; lists with 0xc0 to 0xf7, or 0xf8 to 0xff.
constexpr size_t kShortMax = 55;

/// Header of a string (offset 0x80) or list (offset 0xc0) of `len` bytes.
void AppendHeader(Bytes& out, uint8_t offset, size_t len) {
  if (len <= kShortMax) {
    out.push_back(static_cast<uint8_t>(offset + len));
    return;
  }
  std::array<uint8_t, 8> be{};
  size_t n = 0;
  // Fills the array from its end, so the last `n` bytes are the length without leading zeros. A
  // string of 1024 bytes gives 04 00 and n = 2, hence the header 0x80 + 55 + 2 = 0xb9, then 04 00.
  for (uint64_t v = len; v != 0; v >>= 8) be[be.size() - 1 - n++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(offset + kShortMax + n));
  out.insert(out.end(), be.end() - static_cast<std::ptrdiff_t>(n), be.end());
}

const char* KindName(Kind k) {
  return k == Kind::List ? "list" : "string";
}

}  // namespace

void AppendString(Bytes& out, BytesView s) {
  // Such a byte is its own encoding. DecodePrefix refuses the form with a header, so both sides
  // must keep this rule.
  if (s.size() == 1 && s[0] < kStringOffset) {
    out.push_back(s[0]);
    return;
  }
  AppendHeader(out, kStringOffset, s.size());
  Append(out, s);
}

void AppendUint(Bytes& out, uint64_t v) {
  std::array<uint8_t, 8> be{};
  size_t n = 0;
  for (; v != 0; v >>= 8) be[be.size() - 1 - n++] = static_cast<uint8_t>(v);
  // Zero leaves n = 0 and becomes the empty string, 0x80; 128 becomes 0x81 0x80.
  AppendString(out, BytesView(be).last(n));
}

base::Error AppendUint(Bytes& out, const BigInt& v) {
  // Has to come before ToBigEndian, which returns no bytes for a negative value and would make it
  // encode as zero.
  if (v < 0) return base::Errorf("rlp: cannot encode negative integer {}", v.str());
  AppendString(out, ToBigEndian(v));
  return {};
}

void AppendList(Bytes& out, BytesView payload) {
  AppendHeader(out, kListOffset, payload.size());
  Append(out, payload);
}

Bytes EncodeString(BytesView s) {
  Bytes out;
  AppendString(out, s);
  return out;
}

Bytes EncodeUint(uint64_t v) {
  Bytes out;
  AppendUint(out, v);
  return out;
}

base::Result<Bytes> EncodeUint(const BigInt& v) {
  Bytes out;
  if (auto err = AppendUint(out, v)) return err;
  return out;
}

Bytes EncodeList(BytesView payload) {
  Bytes out;
  AppendList(out, payload);
  return out;
}

base::Result<Prefix> DecodePrefix(BytesView in) {
  if (in.empty()) return base::Error("rlp: empty input");
  const uint8_t first = in[0];
  if (first < kStringOffset) {
    return Prefix{Item{Kind::String, in.first(1), in.first(1)}, in.subspan(1)};
  }
  const Kind kind = first < kListOffset ? Kind::String : Kind::List;
  const size_t tag = first - (kind == Kind::String ? kStringOffset : kListOffset);  // 0..63

  size_t header = 1;
  uint64_t len = tag;
  if (tag > kShortMax) {
    const size_t len_of_len = tag - kShortMax;  // 1..8: the value fits in 64 bits
    if (in.size() - 1 < len_of_len) {
      return base::Errorf("rlp: {} length needs {} bytes, input has {} after the header byte",
                          KindName(kind), len_of_len, in.size() - 1);
    }
    // The check above guarantees that in[1] exists. A leading zero would allow a second encoding
    // of the same length.
    if (in[1] == 0) return base::Errorf("rlp: {} length has a leading zero byte", KindName(kind));
    len = 0;
    for (size_t i = 0; i < len_of_len; ++i) len = (len << 8) | in[1 + i];
    if (len <= kShortMax) {
      return base::Errorf("rlp: {} of {} bytes uses the long form (only for more than 55 bytes)",
                          KindName(kind), len);
    }
    header += len_of_len;
  }
  // Compare in 64 bits before narrowing the length to size_t.
  const uint64_t available = in.size() - header;
  // `header` is at most in.size() here, so the subtraction cannot wrap. Comparing with what is
  // left also avoids adding `header` to a length that may be 2^64 - 1.
  if (len > available) {
    return base::Errorf("rlp: {} of {} bytes exceeds the {} bytes of input left", KindName(kind),
                        len, available);
  }
  const size_t n = static_cast<size_t>(len);
  Item item{kind, in.subspan(header, n), in.first(header + n)};
  // Refuses 81 7f, whose only valid form is 7f. A list such as c1 7f is fine, since its payload is
  // an item.
  if (kind == Kind::String && n == 1 && item.payload[0] < kStringOffset) {
    return base::Errorf("rlp: single byte 0x{:02x} below 0x80 must be encoded as itself",
                        item.payload[0]);
  }
  return Prefix{item, in.subspan(header + n)};
}

base::Result<Item> DecodeItem(BytesView in) {
  auto p = DecodePrefix(in);
  if (!p.ok()) return p.err;
  if (!p.value().rest.empty()) {
    return base::Errorf("rlp: {} trailing bytes after the item", p.value().rest.size());
  }
  return p.value().item;
}

base::Result<std::vector<Item>> ListItems(const Item& list) {
  if (!list.IsList()) return base::Error("rlp: expected a list, got a string");
  std::vector<Item> items;
  BytesView rest = list.payload;
  // Ends because each decoded item takes at least one byte. Nested lists are returned as single
  // items; their contents are checked only when ListItems is called on them.
  while (!rest.empty()) {
    auto p = DecodePrefix(rest);
    if (!p.ok()) return base::Errorf("rlp: list item {}: {}", items.size(), p.err.Message());
    items.push_back(p.value().item);
    rest = p.value().rest;
  }
  return items;
}

namespace {

base::Error CheckInteger(const Item& item, size_t max_bytes) {
  if (item.IsList()) return base::Error("rlp: expected an integer, got a list");
  // Zero is the empty payload, so even a lone 00 byte is refused.
  if (!item.payload.empty() && item.payload[0] == 0) {
    return base::Error("rlp: integer has a leading zero byte");
  }
  if (item.payload.size() > max_bytes) {
    return base::Errorf("rlp: integer of {} bytes is wider than {} bits", item.payload.size(),
                        8 * max_bytes);
  }
  return {};
}

}  // namespace

base::Result<uint64_t> DecodeUint64(const Item& item) {
  // Eight bytes at most, so the shifts below lose no bits.
  if (auto err = CheckInteger(item, 8)) return err;
  uint64_t v = 0;
  for (uint8_t b : item.payload) v = (v << 8) | b;
  return v;
}

base::Result<BigInt> DecodeBigInt(const Item& item, size_t max_bytes) {
  if (auto err = CheckInteger(item, max_bytes)) return err;
  return FromBigEndian(item.payload);
}

}  // namespace eth::rlp
