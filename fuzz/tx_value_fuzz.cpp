// Arbitrary bytes into the decoder of the pending store's values (8-byte
// big-endian time stamp, then the signed transaction's RLP). Whatever decodes
// must encode back to exactly the input: a record read from the store and
// written again keeps its bytes.
#include <algorithm>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eth::BytesView in(data, size);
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
