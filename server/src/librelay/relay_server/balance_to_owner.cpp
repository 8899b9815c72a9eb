// The end of the relay's life: what is left on its account goes back to the
// owner, less the cost of the transfer itself.

#include <fmt/format.h>

#include <utility>

#include "librelay/relay_server/relay_server.h"
#include "utils/log.h"

namespace relay {
namespace {

constexpr uint64_t kTransferGas = 21000;

}  // namespace

base::Error RelayServer::SendBalanceToOwner() {
  if (auto waited = awaitPendingSend(pendingTransfer_, "SendBalanceToOwner")) return *waited;
  auto balance = client_->BalanceAt(Address(), std::nullopt);
  if (!balance.ok()) {
    LOG(balance.err);
    return balance.err;
  }
  if (balance.value() == 0) {
    LOG("SendBalanceToOwner: balance is 0");
    return {};
  }
  bool scanBehind = false;
  if (owner_.Load() == eth::Address()) {
    // No owner configured or adopted (a restart after the unstake: the hub
    // no longer reports one). The relay's own RelayAdded events name it.
    auto seen = hubLog_->Advance(*client_);
    scanBehind = seen.ok() && seen.value().behind;
    if (seen.ok() && seen.value().owner && owner_.StoreIf(eth::Address(), *seen.value().owner)) {
      LOG("Owner is", *seen.value().owner, "(from the relay's RelayAdded events)");
    }
  }
  const eth::Address owner = owner_.Load();
  if (owner == eth::Address()) {
    // A transfer to the zero address would burn the balance. While the scan
    // still works through past blocks the owner may yet turn up; once it has
    // reached the latest block (or the node keeps failing it), no try will
    // find one, and after a bounded number of them the balance stays where
    // it is, safe, for an operator to send with the owner named.
    if (!scanBehind && ++ownerSearches_ >= kOwnerSearches) {
      LOG("SendBalanceToOwner: owner address unknown after", kOwnerSearches,
          "tries: no RelayAdded event of the relay names one; leaving the balance of",
          balance.value(), "wei on the relay's account: restart with -OwnerAddress to send it");
      return {};
    }
    base::Error err("SendBalanceToOwner: owner address unknown, balance not sent");
    LOG(err);
    return err;
  }
  LOG("Sending", balance.value(), "wei to owner address", owner);

  auto price = client_->SuggestGasPrice();
  if (!price.ok()) {
    LOG(price.err);
    return price.err;
  }
  const eth::BigInt fee = eth::BigInt(kTransferGas) * price.value();
  if (balance.value() <= fee) {
    // Dust: a transfer could carry nothing. There is nothing to send, as
    // after a zero balance.
    LOG("SendBalanceToOwner: balance of", balance.value(),
        "wei does not exceed the transfer's cost of", fee, "wei; nothing to send");
    return {};
  }
  const eth::BigInt amount = balance.value() - fee;
  const std::string description = fmt::format("SendBalanceToOwner(to={})", eth::Checksum(owner));
  auto sent =
      sendPlainTransaction(description, owner, amount, kTransferGas, price.value(), eth::Bytes{});
  // A refusal the node stated left nothing on the network to wait for.
  if (sent.value && !sent.err.IsAnswer())
    pendingTransfer_.Store(PendingSend{Address(), *sent.value});
  if (sent.err) return std::move(sent.err);
  base::Error err = awaitTransactionMined(*sent.value);
  if (!err) pendingTransfer_.Store(std::nullopt);
  return err;
}

}  // namespace relay
