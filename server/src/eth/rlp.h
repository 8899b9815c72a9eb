#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "eth/bigint.h"
#include "eth/bytes.h"

/// Recursive Length Prefix: the serialisation of transactions and of the
/// values of the pending transaction store. Encoding and decoding are
/// symmetric; decoding accepts canonical encodings only, so every decoded item
/// re-encodes to the same bytes.
namespace eth::rlp {

// ---- Encoding ---------------------------------------------------------------

/// Appends the encoding of a byte string.
void AppendString(Bytes& out, BytesView s);
/// Appends the encoding of an unsigned integer: its minimal big-endian bytes
/// as a string (zero is the empty string).
void AppendUint(Bytes& out, uint64_t v);
/// As above for a big integer; a negative value is an error and appends
/// nothing.
base::Error AppendUint(Bytes& out, const BigInt& v);
/// Appends a list header and the payload, which is the concatenation of the
/// encodings of the list's items.
void AppendList(Bytes& out, BytesView payload);

Bytes EncodeString(BytesView s);
Bytes EncodeUint(uint64_t v);
base::Result<Bytes> EncodeUint(const BigInt& v);
/// The list whose items' encodings, concatenated, are `payload`.
Bytes EncodeList(BytesView payload);

// ---- Decoding ---------------------------------------------------------------

enum class Kind { String, List };

/// One decoded item. The views point into the decoded input, which must
/// outlive the item.
struct Item {
  Kind kind = Kind::String;
  /// A string's bytes, or a list's payload (its items' encodings).
  BytesView payload;
  /// The whole encoding of the item, header included.
  BytesView encoded;

  bool IsList() const noexcept { return kind == Kind::List; }
};

/// An item read from the front of an input, and the bytes after it.
struct Prefix {
  Item item;
  BytesView rest;
};

/// Reads the one item at the front of `in`; bytes after it are left in `rest`.
base::Result<Prefix> DecodePrefix(BytesView in);
/// Reads exactly one item that fills `in`; trailing bytes are an error.
base::Result<Item> DecodeItem(BytesView in);
/// The items of a list item, in order (each checked as by DecodePrefix).
base::Result<std::vector<Item>> ListItems(const Item& list);

/// A canonical unsigned integer (a string without leading zero bytes) that
/// fits in 64 bits.
base::Result<uint64_t> DecodeUint64(const Item& item);
/// A canonical unsigned integer of at most `max_bytes` bytes.
base::Result<BigInt> DecodeBigInt(const Item& item, size_t max_bytes = 32);

}  // namespace eth::rlp
