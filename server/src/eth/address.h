#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "eth/fixed_bytes.h"

namespace eth {

/// A 20-byte account address.
using Address = FixedBytes<20>;
/// A 32-byte hash (transaction and block hashes, log topics, storage words).
using Hash = FixedBytes<32>;

/// "0x" and the EIP-55 checksummed mixed-case hexadecimal: the form used in
/// log lines and messages.
std::string Checksum(const Address& a);

/// The lenient reading of an address used for command-line settings: an
/// optional "0x"/"0X" prefix is dropped, an odd digit count gets a leading
/// "0", pairs are decoded up to the first non-hexadecimal character, and the
/// bytes are right-aligned (of more than 20 bytes only the last 20 count).
/// Never fails.
Address AddressFromLenient(std::string_view s);

/// The strict JSON form of a relay request: "0x" and exactly 40 hexadecimal
/// digits of either case.
base::Result<Address> AddressFromJson(std::string_view s);

/// The JSON-RPC form of an address in node answers: "0x" and exactly 40
/// hexadecimal digits of either case.
base::Result<Address> AddressFromRpc(std::string_view s);

/// The JSON-RPC form of a 32-byte hash: "0x" and exactly 64 hexadecimal digits.
base::Result<Hash> HashFromRpc(std::string_view s);

}  // namespace eth

template <>
struct std::hash<eth::Address> {
  size_t operator()(const eth::Address& a) const noexcept {
    size_t h = 0;
    std::memcpy(&h, a.data(), sizeof(h));
    return h;
  }
};
