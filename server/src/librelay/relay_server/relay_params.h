#pragma once

#include <cstdint>
#include <string>

#include "eth/address.h"
#include "eth/bigint.h"
#include "eth/private_key.h"

namespace relay {

/// The start-up configuration of the relay server, filled from the command
/// line: the configuration fields of RelayServer in the same order, then the
/// database path. The private key joins them when the server is built.
struct RelayParams {
  eth::Address OwnerAddress;
  eth::BigInt Fee;
  std::string Url;
  std::string Port;
  eth::Address RelayHubAddress;
  eth::BigInt StakeAmount;
  uint64_t GasLimit = 0;
  int64_t DefaultGasPrice = 0;
  eth::BigInt GasPricePercent;
  eth::PrivateKey PrivateKey;
  eth::BigInt UnstakeDelay;
  uint64_t RegistrationBlockRate = 0;
  /// The most blocks one log query of the relay may span.
  uint64_t LogBlockRange = 2000;
  std::string EthereumNodeURL;
  bool DevMode = false;
  /// Path of the pending transaction database.
  std::string DBFile;
};

}  // namespace relay
