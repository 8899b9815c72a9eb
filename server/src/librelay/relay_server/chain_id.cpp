#include "librelay/relay_server/relay_server.h"
#include "utils/log.h"

namespace relay {

base::Result<eth::BigInt> RelayServer::ChainID() {
  if (auto cached = chainID.Load()) return *cached;
  // Two threads may both ask the node here; they store the same value.
  auto id = Client->NetworkID();
  if (!id.ok()) {
    LOG("ChainID() failed", id.err);
    return id.err;
  }
  chainID.Store(id.value());
  return id.value();
}

}  // namespace relay
