/*
 * Reads the relay account's balance through a shared answer.
 */
#include "librelay/relay_server/relay_server.h"

namespace relay {

// A fresh answer, also stored by CreateRelayTransaction's batch, spares the node query.
base::Result<eth::BigInt> RelayServer::Balance() {
  return balance_.Get([this] { return client_->BalanceAt(Address(), std::nullopt); });
}

}  // namespace relay
