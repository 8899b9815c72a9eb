// The relay's life transactions (its registration, its balance transfer,
// the owner's removal) are each sent once and then waited for: when the
// receipt wait runs out while the transaction is still pending, the next try
// waits for that transaction again instead of paying for another one at the
// next nonce.

#include <initializer_list>
#include <utility>

#include "librelay/relay_server/relay_server.h"
#include "utils/log.h"

namespace relay {

std::optional<base::Error> RelayServer::awaitPendingSend(
    SharedValue<std::optional<PendingSend>>& slot, const std::string& name) {
  const std::optional<PendingSend> pending = slot.Load();
  if (!pending) return std::nullopt;
  const eth::Transaction& original = pending->tx;

  // Maintenance may have re-sent one of the relay's own transactions at a
  // higher price: the store holds the version on the network now.
  eth::Transaction current = original;
  if (pending->from == Address()) {
    auto stored = store_->ListTransactions();
    if (!stored.ok()) {
      LOG(name, stored.err);
      return stored.err;
    }
    for (const auto& entry : stored.value()) {
      if (entry.nonce == original.nonce) current = entry;
    }
  }

  auto mined = client_->NonceAt(pending->from, std::nullopt);
  if (!mined.ok()) {
    LOG(name, mined.err);
    return mined.err;
  }
  if (mined.value() > original.nonce) {
    // The nonce is used: by one of the versions (its receipt tells how it
    // went), or by something else, and then it is to be sent anew. A receipt
    // question that fails tells neither: the transaction stays pending and
    // the next try asks again, rather than paying for another.
    for (const eth::Transaction* tx :
         std::initializer_list<const eth::Transaction*>{&current, &original}) {
      auto receipt = client_->TransactionReceipt(tx->Hash());
      if (!receipt.ok()) {
        if (receipt.err.Is(base::ErrorKind::kNotFound)) continue;
        LOG(name, receipt.err);
        return receipt.err;
      }
      slot.Store(std::nullopt);
      if (receipt.value().status == 1) return base::Error();
      LOG(name, "pending transaction", tx->Hash(), "failed: tx receipt status",
          receipt.value().status);
      return std::nullopt;
    }
    slot.Store(std::nullopt);
    return std::nullopt;
  }
  if (pending->from != Address()) {
    // Another account's transaction (the owner's removal) that the node no
    // longer holds is gone: nothing re-sends it but a new send.
    auto held = client_->PendingNonceAt(pending->from);
    if (!held.ok()) {
      LOG(name, held.err);
      return held.err;
    }
    if (held.value() <= original.nonce) {
      slot.Store(std::nullopt);
      return std::nullopt;
    }
  }
  LOG(name, "waiting for the pending transaction", current.Hash(), "with nonce", current.nonce);
  base::Error err = awaitTransactionMined(current);
  if (!err) slot.Store(std::nullopt);
  return err;
}

}  // namespace relay
