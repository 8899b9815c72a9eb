// The relay's life transactions (its registration, its balance transfer,
// the owner's removal) are each sent once and then waited for: when the
// receipt wait runs out while the transaction is still pending, the next try
// waits for that transaction again instead of paying for another one at the
// next nonce. One the node has dropped (its pool was full, it restarted)
// is handed to it again at once, as signed, rather than waited for in vain
// until maintenance re-sends it; and the memory of them is found again in
// the store at start (RecoverPendingSends).

#include <algorithm>
#include <initializer_list>
#include <tuple>
#include <utility>

#include "eth/keccak.h"
#include "librelay/relay_server/nonce.h"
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
  bool stored = false;
  if (pending->from == Address()) {
    auto entries = store_->ListTransactions();
    if (!entries.ok()) {
      LOG(name, entries.err);
      return entries.err;
    }
    for (const auto& entry : entries.value()) {
      if (entry.nonce != original.nonce) continue;
      current = entry;
      stored = true;
    }
  }

  auto mined = client_->NonceAt(pending->from, std::nullopt);
  if (!mined.ok()) {
    LOG(name, mined.err);
    return mined.err;
  }
  if (mined.value() > original.nonce) {
    // A transaction found in the store at start that was mined before it
    // says nothing about what this try is for (a registration with other
    // terms, say): a new one is sent.
    if (pending->recovered) {
      slot.Store(std::nullopt);
      return std::nullopt;
    }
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
  if (pending->recovered) {
    // Found in the store at start and not mined yet: from here on it is
    // waited for as if this process had sent it.
    slot.Store(PendingSend{pending->from, pending->tx});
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
  if (stored) handAgainIfDropped(current, name);
  LOG(name, "waiting for the pending transaction", current.Hash(), "with nonce", current.nonce);
  base::Error err = awaitTransactionMined(current);
  if (!err) slot.Store(std::nullopt);
  return err;
}

base::Error RelayServer::RecoverPendingSends() {
  auto entries = store_->ListTransactions();
  if (!entries.ok()) {
    LOG("RecoverPendingSends:", entries.err);
    return entries.err;
  }
  const eth::Hash registerRelay = eth::Keccak256("registerRelay(uint256,string)");
  std::optional<eth::Transaction> registration, transfer;
  for (const auto& entry : entries.value()) {
    if (!entry.to) continue;
    if (*entry.to == params_.RelayHubAddress && entry.data.size() >= 4 &&
        std::equal(entry.data.begin(), entry.data.begin() + 4, registerRelay.bytes().begin())) {
      if (!registration || entry.nonce > registration->nonce) registration = entry;
    } else if (*entry.to != params_.RelayHubAddress && entry.data.empty() && entry.value != 0) {
      if (!transfer || entry.nonce > transfer->nonce) transfer = entry;
    }
  }
  for (auto [slot, tx, what] : {std::tuple{&pendingRegistration_, &registration, "registration"},
                                std::tuple{&pendingTransfer_, &transfer, "balance transfer"}}) {
    if (!*tx || slot->Load()) continue;
    slot->Store(PendingSend{Address(), **tx, /*recovered=*/true});
    LOG("Stored", what, (*tx)->Hash(), "with nonce", (*tx)->nonce, "may still be pending");
  }
  return {};
}

void RelayServer::handAgainIfDropped(const eth::Transaction& tx, const std::string& name) {
  // A failed question tells nothing: the wait below goes on as before.
  if (NodeKnowsTransaction(*client_, tx.Hash()) != NodeKnows::kNo) return;
  auto receipt = client_->TransactionReceipt(tx.Hash());
  if (receipt.ok() || !receipt.err.Is(base::ErrorKind::kNotFound)) return;
  if (base::Error err = client_->SendTransaction(tx)) {
    LOG(name, "stored transaction", tx.Hash(), "with nonce", tx.nonce,
        "sent again to the node:", err);
  } else {
    LOG(name, "stored transaction", tx.Hash(), "with nonce", tx.nonce, "sent again to the node");
  }
}

}  // namespace relay
