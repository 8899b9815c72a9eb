#pragma once

// Fixtures shared by the store's tests.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "eth/hex.h"
#include "eth/signer.h"

namespace txstore::testing {

/// A clock that stands still until moved.
class ManualClock final : public base::IClock {
 public:
  explicit ManualClock(int64_t seconds) : seconds_(seconds) {}
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_.load()));
  }
  void Set(int64_t seconds) { seconds_ = seconds; }

 private:
  std::atomic<int64_t> seconds_;
};

using testutil::TempDir;

/// The transaction signed as the hub binding signs (no chain id) with a
/// fixed key.
inline eth::Transaction SignWithTestKey(const eth::Transaction& tx) {
  static const eth::PrivateKey key =
      eth::PrivateKey::FromBytes(
          eth::DecodeHexNoPrefix("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318")
              .value())
          .value();
  return eth::SignHomestead(tx, key).value();
}

/// A transaction of the given nonce and gas price, signed with the fixed key.
inline eth::Transaction SignedTx(uint64_t nonce, uint64_t gas_price = 1000000000) {
  eth::Transaction tx;
  tx.nonce = nonce;
  tx.gasPrice = gas_price;
  tx.gas = 100000;
  tx.to = eth::Address::FromHex("0x254dffcd3277c0b1660f6d42efbb754edababc2b").value();
  tx.data = {0x40, 0x5c, 0xec, 0x67, static_cast<uint8_t>(nonce)};
  return SignWithTestKey(tx);
}

}  // namespace txstore::testing
