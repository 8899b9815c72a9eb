/*
 * Packs a record into one byte string, eight timestamp bytes and then the RLP transaction, and
 * unpacks it again. Both directions share kTimestampSize, so changing it would make values already
 * stored undecodable.
 */
#include "librelay/txstore/timestamped_transaction.h"

namespace txstore {

namespace {
constexpr size_t kTimestampSize = 8;
}  // namespace

base::Result<eth::Bytes> Encode(const TimestampedTransaction& tx) {
  auto rlp = eth::EncodeTransaction(tx);
  if (!rlp.ok()) return rlp.err;
  eth::Bytes out(kTimestampSize);
  auto ts = static_cast<uint64_t>(tx.Timestamp);
  for (size_t i = 0; i < kTimestampSize; ++i) {
    // Highest byte first: for a timestamp of 256, i = 6 shifts by 8 and writes 01, and the other
    // seven bytes are 00.
    out[i] = static_cast<uint8_t>(ts >> (8 * (kTimestampSize - 1 - i)));
  }
  eth::Append(out, rlp.value());
  return out;
}

base::Result<TimestampedTransaction> DecodeTimestampedTransaction(eth::BytesView value) {
  if (value.size() < kTimestampSize) {
    return base::Errorf("stored transaction too short: {} bytes, want at least {}", value.size(),
                        kTimestampSize);
  }
  auto tx = eth::DecodeTransaction(value.subspan(kTimestampSize));
  if (!tx.ok()) return tx.err;
  uint64_t ts = 0;
  for (size_t i = 0; i < kTimestampSize; ++i) ts = (ts << 8) | value[i];
  TimestampedTransaction out;
  static_cast<eth::Transaction&>(out) = std::move(tx.value());
  out.Timestamp = static_cast<int64_t>(ts);
  return out;
}

}  // namespace txstore
