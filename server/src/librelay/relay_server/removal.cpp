// The owner's removal of the relay from the hub: a transaction of the
// owner's account, so it takes neither the relay's nonce nor its store.

#include <fmt/format.h>

#include <utility>

#include "contract/keyed_transactor.h"
#include "librelay/relay_hub_sol/relay_hub.h"
#include "librelay/relay_server/relay_server.h"
#include "utils/log.h"

namespace relay {

base::Error RelayServer::RemoveRelay(const eth::PrivateKey& ownerKey) {
  if (auto waited = awaitPendingSend(pendingRemoval_, "RemoveRelay")) return *waited;
  auto tx = sendRemoveTransaction(ownerKey);
  if (!tx.ok()) return std::move(tx.err);
  pendingRemoval_.Store(PendingSend{ownerKey.ToAddress(), tx.value()});
  base::Error err = awaitTransactionMined(tx.value());
  if (!err) pendingRemoval_.Store(std::nullopt);
  return err;
}

base::Result<eth::Transaction> RelayServer::sendRemoveTransaction(const eth::PrivateKey& ownerKey) {
  // Nonce, gas price and gas limit unset: the binding takes the owner's
  // pending nonce, the node's price and its gas estimate.
  bind::TransactOptions opts = bind::NewKeyedTransactor(ownerKey);
  const std::string description =
      fmt::format("RemoveRelayByOwner(address={})", eth::Checksum(Address()));
  LOG(description, "tx sending");
  auto tx = hub_->RemoveRelayByOwner(opts, Address());
  if (!tx.ok()) {
    LOG(description, "error sending tx:", tx.err);
    return tx.err;
  }
  LOG(description, "tx sent:", tx.value().Hash());
  return tx;
}

}  // namespace relay
