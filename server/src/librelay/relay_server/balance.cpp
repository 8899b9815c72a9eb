#include "librelay/relay_server/relay_server.h"

namespace relay {

base::Result<eth::BigInt> RelayServer::Balance() {
  return balance_.Get([this] { return Client->BalanceAt(Address(), std::nullopt); });
}

}  // namespace relay
