#pragma once

#include <string>

#include "eth/address.h"
#include "eth/bigint.h"

namespace relay {

/// The reply of "/getaddr": who the relay is, the least gas price it asks
/// and whether it relays now.
struct GetEthAddrResponse {
  eth::Address RelayServerAddress;
  /// Wei; 0 while the relay has no gas price yet.
  eth::BigInt MinGasPrice;
  bool Ready = false;
  std::string Version;
};

/// Compact JSON with the fields in order under their own names: the address
/// as "0x" and lowercase hexadecimal, the gas price as a bare decimal
/// number, e.g.
/// {"RelayServerAddress":"0x…","MinGasPrice":0,"Ready":false,"Version":"0.4.0"}
std::string EncodeGetEthAddrResponse(const GetEthAddrResponse& r);

}  // namespace relay
