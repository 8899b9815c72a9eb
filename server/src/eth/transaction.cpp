/*
 * Encodes legacy transactions to RLP, hashes the encoding and decodes it strictly. Encoding and
 * hashing first look for a memo whose recorded fields equal the current ones, and encode afresh
 * when there is none. Memos come from Seal() or from decoding, which keeps its input bytes. Copies
 * share a memo, and its hash is computed once, whichever copy asks first.
 */
#include "eth/transaction.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "eth/keccak.h"
#include "eth/rlp.h"
#include "eth/tx_fields.h"

namespace eth {

namespace tx_fields {

base::Error AppendUint256(Bytes& out, const BigInt& v, const char* name) {
  if (v < 0) return base::Errorf("transaction {} is negative: {}", name, v.str());
  // Bits count from 0, so 2^255 passes with 255 and 2^256 is refused with 256. Zero is left out
  // because msb needs a set bit.
  if (v != 0 && msb(v) >= 8 * kMaxIntBytes) {
    return base::Errorf("transaction {} is wider than 256 bits: {}", name, v.str());
  }
  rlp::AppendString(out, ToBigEndian(v));
  return {};
}

// The order of the calls is the order of the list and must not change. After an error `out` still
// holds the fields appended before it, so callers drop the buffer.
base::Error AppendUnsigned(Bytes& out, const Transaction& tx) {
  rlp::AppendUint(out, tx.nonce);
  if (auto err = AppendUint256(out, tx.gasPrice, "gasPrice")) return err;
  rlp::AppendUint(out, tx.gas);
  // No recipient is the empty string, not 20 zero bytes, which would be an ordinary address.
  rlp::AppendString(out, tx.to ? BytesView(*tx.to) : BytesView());
  if (auto err = AppendUint256(out, tx.value, "value")) return err;
  rlp::AppendString(out, tx.data);
  return {};
}

}  // namespace tx_fields

struct EncodingMemo::Sealed {
  Transaction fields;  // what `rlp` encodes, with no memo of its own
  Bytes rlp;
  // The hash, taken on first use. Checked before the lock, so that once it
  // is taken a read costs no lock; std::call_once would cost each first use
  // a system call (glibc wakes the flag's waiters whether or not any wait).
  mutable std::atomic<bool> hashed{false};
  // Mutable, like the flag and the hash, because transactions reach the memo through a pointer to
  // const.
  mutable std::mutex hashMu;
  mutable eth::Hash hash;

  const eth::Hash& HashOnce() const {
    if (!hashed.load(std::memory_order_acquire)) {
      std::lock_guard lock(hashMu);
      // Another thread may have finished the hash while this one waited for the lock. Relaxed is
      // enough here, as the mutex already orders the two.
      if (!hashed.load(std::memory_order_relaxed)) {
        hash = Keccak256(rlp);
        // Must follow the write of `hash`: the release pairs with the acquire load above, so a
        // reader that sees true also sees the whole hash.
        hashed.store(true, std::memory_order_release);
      }
    }
    return hash;
  }
};

namespace {

base::Result<Bytes> EncodeFields(const Transaction& tx) {
  Bytes payload;
  // The 213 are 105 for nonce, gasPrice, gas, to and value, 9 for the data's header and 3 * 33 for
  // v, r and s.
  payload.reserve(tx.data.size() + 224);  // all other fields and headers fit in 213
  if (auto err = tx_fields::AppendUnsigned(payload, tx)) return err;
  if (auto err = tx_fields::AppendUint256(payload, tx.v, "v")) return err;
  if (auto err = tx_fields::AppendUint256(payload, tx.r, "r")) return err;
  if (auto err = tx_fields::AppendUint256(payload, tx.s, "s")) return err;
  return rlp::EncodeList(payload);
}

}  // namespace

base::Result<Bytes> EncodeTransaction(const Transaction& tx) {
  if (const auto* sealed = tx.sealed()) return sealed->rlp;
  return EncodeFields(tx);
}

Bytes Transaction::EncodeRlp() const {
  auto enc = EncodeTransaction(*this);
  if (!enc.ok()) return {};
  return std::move(enc.value());
}

Hash Transaction::Hash() const {
  if (const auto* memo = sealed()) return memo->HashOnce();
  auto enc = EncodeFields(*this);
  if (!enc.ok()) return {};
  return Keccak256(enc.value());
}

const EncodingMemo::Sealed* Transaction::sealed() const {
  const EncodingMemo::Sealed* memo = encoding.sealed_.get();
  // Compares all fields, the data included, so a lookup costs time in proportion to the data but
  // no setter has to invalidate anything. The memo inside each transaction does not affect the
  // result, since memos compare equal.
  return memo != nullptr && memo->fields == *this ? memo : nullptr;
}

void Transaction::SealWith(Bytes rlp) {
  auto memo = std::make_shared<EncodingMemo::Sealed>();
  memo->fields = *this;
  // The copy above also took over any earlier memo; keeping it would chain old encodings together
  // and hold them in memory.
  memo->fields.encoding = {};
  memo->rlp = std::move(rlp);
  encoding.sealed_ = std::move(memo);
}

void Transaction::Seal() {
  if (sealed() != nullptr) return;
  auto enc = EncodeFields(*this);
  // On failure an outdated memo may remain, which does no harm because sealed() ignores it.
  if (enc.ok()) SealWith(std::move(enc.value()));
}

namespace {

base::Result<BigInt> Uint256Field(const rlp::Item& item, const char* name) {
  auto v = rlp::DecodeBigInt(item, tx_fields::kMaxIntBytes);
  if (!v.ok()) return base::Errorf("transaction {}: {}", name, v.err.Message());
  return v;
}

base::Result<uint64_t> Uint64Field(const rlp::Item& item, const char* name) {
  auto v = rlp::DecodeUint64(item);
  if (!v.ok()) return base::Errorf("transaction {}: {}", name, v.err.Message());
  return v;
}

}  // namespace

base::Result<Transaction> DecodeTransaction(BytesView rlp) {
  auto outer = rlp::DecodeItem(rlp);
  if (!outer.ok()) return base::Errorf("transaction: {}", outer.err.Message());
  if (!outer.value().IsList()) return base::Error("transaction: not an RLP list");
  auto items = rlp::ListItems(outer.value());
  if (!items.ok()) return base::Errorf("transaction: {}", items.err.Message());
  const auto& f = items.value();
  // An unsigned six-item list is refused here too.
  if (f.size() != 9) return base::Errorf("transaction: expected 9 items, got {}", f.size());

  Transaction tx;
  auto nonce = Uint64Field(f[0], "nonce");
  if (!nonce.ok()) return nonce.err;
  tx.nonce = nonce.value();
  auto gas_price = Uint256Field(f[1], "gasPrice");
  if (!gas_price.ok()) return gas_price.err;
  tx.gasPrice = std::move(gas_price.value());
  auto gas = Uint64Field(f[2], "gas");
  if (!gas.ok()) return gas.err;
  tx.gas = gas.value();

  if (f[3].IsList()) return base::Error("transaction recipient: expected a string, got a list");
  // 20 bytes are an address, none leaves `to` unset for a contract creation, and any other length
  // is an error.
  if (f[3].payload.size() == Address::kSize) {
    tx.to = Address::FromBytes(f[3].payload).value();
  } else if (!f[3].payload.empty()) {
    return base::Errorf("transaction recipient: expected 0 or 20 bytes, got {}",
                        f[3].payload.size());
  }

  auto value = Uint256Field(f[4], "value");
  if (!value.ok()) return value.err;
  tx.value = std::move(value.value());
  if (f[5].IsList()) return base::Error("transaction data: expected a string, got a list");
  tx.data.assign(f[5].payload.begin(), f[5].payload.end());

  // Items 6, 7 and 8 in list order. Only the width is checked, so zeros or an r above the group
  // order decode; RecoverSender is what judges them as a signature.
  BigInt* sig[] = {&tx.v, &tx.r, &tx.s};
  const char* names[] = {"v", "r", "s"};
  for (size_t i = 0; i < 3; ++i) {
    auto x = Uint256Field(f[6 + i], names[i]);
    if (!x.ok()) return x.err;
    *sig[i] = std::move(x.value());
  }
  // The decoding is strict, so these bytes are exactly the encoding of
  // what was decoded.
  tx.SealWith(Bytes(rlp.begin(), rlp.end()));
  return tx;
}

}  // namespace eth
