// Arbitrary bytes into the RLP item decoder and the transaction decoder.
// Whatever decodes must re-encode to exactly the input: the decoders accept
// canonical encodings only.
#include <cstdio>
#include <cstdlib>

#include "eth/rlp.h"
#include "eth/transaction.h"

namespace {

using eth::Bytes;
using eth::BytesView;
namespace rlp = eth::rlp;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "round trip mismatch: %s\n", what);
    std::abort();
  }
}

/// Re-encodes a decoded item from its parts; false when a nested item fails
/// to decode.
bool Reencode(const rlp::Item& item, Bytes& out) {
  if (!item.IsList()) {
    rlp::AppendString(out, item.payload);
    return true;
  }
  auto items = rlp::ListItems(item);
  if (!items.ok()) return false;
  Bytes payload;
  for (const auto& i : items.value()) {
    if (!Reencode(i, payload)) return false;
  }
  rlp::AppendList(out, payload);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in(data, size);

  if (auto item = rlp::DecodeItem(in); item.ok()) {
    Check(item.value().encoded.size() == size, "item does not fill the input");
    Bytes out;
    if (Reencode(item.value(), out)) {
      Check(out.size() == size && std::equal(out.begin(), out.end(), in.begin()), "item bytes");
    }
    if (!item.value().IsList()) {
      // Integers too: a canonical integer encodes back to its own bytes.
      if (auto v = rlp::DecodeBigInt(item.value(), size); v.ok()) {
        auto enc = rlp::EncodeUint(v.value());
        Check(enc.ok() && enc.value() == Bytes(in.begin(), in.end()), "integer bytes");
      }
      if (auto v = rlp::DecodeUint64(item.value()); v.ok()) {
        Check(rlp::EncodeUint(v.value()) == Bytes(in.begin(), in.end()), "uint64 bytes");
      }
    }
  }

  if (auto tx = eth::DecodeTransaction(in); tx.ok()) {
    Bytes out = tx.value().EncodeRlp();
    Check(out.size() == size && std::equal(out.begin(), out.end(), in.begin()),
          "transaction bytes");
  }
  return 0;
}
