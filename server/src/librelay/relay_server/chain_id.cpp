// The chain id that the relay's EIP-155 signatures cover. It is the node's
// eth_chainId; net_version is a network id, which differs from the chain id
// on several chains and node set-ups, and stands in only for a node that
// declines eth_chainId.

#include "librelay/relay_server/relay_server.h"
#include "utils/log.h"

namespace relay {

base::Result<eth::BigInt> RelayServer::ChainID() {
  if (auto cached = chainId_.Load()) return *cached;
  // Two threads may both ask the node here; they store the same value.
  auto id = client_->ChainID();
  if (!id.ok() && id.err.IsAnswer()) {
    // A node without eth_chainId (it said so): its network id is all there
    // is.
    id = client_->NetworkID();
  } else if (id.ok()) {
    auto network = client_->NetworkID();
    if (network.ok() && network.value() != id.value()) {
      LOG("Warning: the node's network id", network.value(), "differs from its chain id",
          id.value(), "which the relay signs with");
    }
  }
  if (!id.ok()) {
    LOG("ChainID() failed", id.err);
    return id.err;
  }
  chainId_.Store(id.value());
  return id.value();
}

}  // namespace relay
