// Arbitrary bytes into the decoder of the pending store's values (8-byte
// big-endian time stamp, then the signed transaction's RLP). Whatever decodes
// must encode back to exactly the input: a record read from the store and
// written again keeps its bytes. The same bytes also make a record field by
// field, which must come back equal through its stored value, so that the
// encoding side is covered without a corpus of valid values.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "librelay/txstore/timestamped_transaction.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "round trip mismatch: %s\n", what);
    std::abort();
  }
}

// Takes the next `n` bytes of the input, fewer at its end.
eth::BytesView Take(eth::BytesView& in, size_t n) {
  n = std::min(n, in.size());
  eth::BytesView out = in.first(n);
  in = in.subspan(n);
  return out;
}

uint64_t TakeUint64(eth::BytesView& in) {
  uint64_t v = 0;
  for (uint8_t b : Take(in, 8)) v = (v << 8) | b;
  return v;
}

// A record made of the input's bytes: length bytes pick how much of the rest
// each field takes.
void RecordFromFields(eth::BytesView in) {
  txstore::TimestampedTransaction rec;
  rec.Timestamp = static_cast<int64_t>(TakeUint64(in));
  rec.nonce = TakeUint64(in);
  auto big = [&in] {
    size_t n = in.empty() ? 0 : in[0] % 34;
    (void)Take(in, 1);
    return eth::FromBigEndian(Take(in, n));
  };
  rec.gasPrice = big();
  rec.gas = TakeUint64(in);
  if (!in.empty() && (in[0] & 1)) {
    (void)Take(in, 1);
    eth::BytesView to = Take(in, 20);
    std::array<uint8_t, 20> bytes{};
    std::copy(to.begin(), to.end(), bytes.begin());
    rec.to = eth::Address(bytes);
  } else {
    (void)Take(in, 1);
  }
  rec.value = big();
  rec.v = big();
  rec.r = big();
  rec.s = big();
  eth::BytesView data = in;
  rec.data.assign(data.begin(), data.end());

  auto value = txstore::Encode(rec);
  // A value wider than 256 bits (33 bytes) is refused by the encoder.
  if (!value.ok()) return;
  auto back = txstore::DecodeTimestampedTransaction(value.value());
  // The strict decoder refuses what a node would not accept (v, r, s out of
  // range); what it takes must be the record itself.
  if (back.ok()) Check(back.value() == rec, "record made field by field");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eth::BytesView in(data, size);
  RecordFromFields(in);
  auto entry = txstore::DecodeTimestampedTransaction(in);
  if (!entry.ok()) return 0;
  Check(size >= 8, "a value shorter than the time stamp decoded");
  auto out = txstore::Encode(entry.value());
  Check(out.ok(), "a decoded record does not encode");
  Check(
      out.value().size() == size && std::equal(out.value().begin(), out.value().end(), in.begin()),
      "value bytes");
  auto again = txstore::DecodeTimestampedTransaction(out.value());
  Check(again.ok() && again.value() == entry.value(), "record after a second decoding");
  return 0;
}
