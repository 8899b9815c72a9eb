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
  auto balance = Client->BalanceAt(Address(), std::nullopt);
  if (!balance.ok()) {
    LOG(balance.err);
    return balance.err;
  }
  if (balance.value() == 0) {
    LOG("SendBalanceToOwner: balance is 0");
    return {};
  }
  const eth::Address owner = OwnerAddress.Load();
  if (owner == eth::Address()) {
    // No owner configured or adopted (a restart after the hub forgot the
    // relay): a transfer to the zero address would burn the balance.
    base::Error err("SendBalanceToOwner: owner address unknown, balance not sent");
    LOG(err);
    return err;
  }
  LOG("Sending", balance.value(), "wei to owner address", owner);

  auto price = Client->SuggestGasPrice();
  if (!price.ok()) {
    LOG(price.err);
    return price.err;
  }
  const eth::BigInt fee = eth::BigInt(kTransferGas) * price.value();
  if (balance.value() < fee) {
    // A transfer cannot carry a negative value; the balance stays where it
    // is until the price falls or the account is topped up.
    base::Error err = base::Errorf(
        "SendBalanceToOwner: balance of {} wei does not cover the transfer's cost of {} wei",
        eth::ToDecimal(balance.value()), eth::ToDecimal(fee));
    LOG(err);
    return err;
  }
  const eth::BigInt amount = balance.value() - fee;
  const std::string description = fmt::format("SendBalanceToOwner(to={})", eth::Checksum(owner));
  auto sent =
      sendPlainTransaction(description, owner, amount, kTransferGas, price.value(), eth::Bytes{});
  if (sent.err) return std::move(sent.err);
  return awaitTransactionMined(*sent.value);
}

}  // namespace relay
