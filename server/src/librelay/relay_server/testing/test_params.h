#pragma once

// The relay settings every engine test starts from: the daemon's defaults
// for gas, unstake delay and registration rate, a stake of one ether, and
// the hub, node, fee and public URL of the test.

#include <string>

#include "eth/address.h"
#include "eth/bigint.h"
#include "librelay/relay_server/relay_params.h"

namespace relay::testing {

inline RelayParams TestRelayParams(const eth::Address& hub, const std::string& nodeUrl,
                                   const eth::BigInt& fee, const std::string& url) {
  RelayParams p;
  p.Fee = fee;
  p.Url = url;
  p.Port = "8090";
  p.RelayHubAddress = hub;
  p.StakeAmount = eth::BigInt(1000000000) * 1000000000;
  p.GasLimit = 100000;
  p.DefaultGasPrice = 1000000000;
  p.GasPricePercent = 10;
  p.UnstakeDelay = 3600;
  p.RegistrationBlockRate = 5800;
  p.EthereumNodeURL = nodeUrl;
  return p;
}

}  // namespace relay::testing
