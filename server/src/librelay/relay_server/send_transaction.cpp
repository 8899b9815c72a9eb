// The relay's own new transactions: each is sent under the nonce lock, in the
// order send, advance the counter, record in the store. A crash between the
// steps leaves a transaction on the network that the store does not know;
// after a restart pollNonce takes the node's pending nonce, which counts it.

#include <thread>
#include <utility>

#include "contract/keyed_transactor.h"
#include "eth/signer.h"
#include "librelay/relay_server/nonce.h"
#include "librelay/relay_server/relay_server.h"
#include "utils/log.h"

namespace relay {
namespace {

constexpr std::chrono::nanoseconds kReceiptPollInterval = std::chrono::milliseconds(500);
constexpr std::chrono::nanoseconds kReceiptTimeout = std::chrono::seconds(60);

}  // namespace

base::Partial<std::optional<eth::Transaction>> RelayServer::sendPlainTransaction(
    const std::string& description, const eth::Address& to, const eth::BigInt& value,
    uint64_t gasLimit, const eth::BigInt& price, const eth::Bytes& data) {
  LOG(description, "tx sending");
  std::lock_guard lock(nonceLock);

  auto nonce = pollNonce();
  if (!nonce.ok()) {
    LOG(description, "error polling nonce:", nonce.err);
    return nonce.err;
  }
  eth::Transaction tx;
  tx.nonce = nonce.value();
  tx.gasPrice = price;
  tx.gas = gasLimit;
  tx.to = to;
  tx.value = value;
  tx.data = data;

  auto chainId = ChainID();
  if (!chainId.ok()) {
    LOG(description, "error getting chain id:", chainId.err);
    return chainId.err;
  }
  auto signedTx = eth::SignEip155(std::move(tx), PrivateKey, chainId.value());
  if (!signedTx.ok()) {
    LOG(description, "error signing tx:", signedTx.err);
    return signedTx.err;
  }
  if (auto err = Client->SendTransaction(signedTx.value())) {
    LOG(description, "error sending tx:", err);
    return {std::move(signedTx.value()), std::move(err)};
  }
  LOG(description, "tx sent:", signedTx.value().Hash());
  nonceCounter.fetch_add(1);

  base::Error saved = TxStore->SaveTransaction(signedTx.value());
  if (saved) LOG(description, "error saving tx:", saved);
  return {std::move(signedTx.value()), std::move(saved)};
}

base::Partial<std::optional<eth::Transaction>> RelayServer::sendDataTransaction(
    const std::string& description, const TransactionBuilder& build) {
  LOG(description, "tx sending");
  std::lock_guard lock(nonceLock);

  bind::TransactOptions opts = bind::NewKeyedTransactor(PrivateKey);
  auto nonce = pollNonce();
  if (!nonce.ok()) {
    LOG(description, "error polling nonce:", nonce.err);
    return nonce.err;
  }
  opts.Nonce = eth::BigInt(nonce.value());

  // An exception from the builder leaves through the lock guard: the lock is
  // released, the counter untouched and nothing stored.
  auto tx = build(std::move(opts));
  if (!tx.ok()) {
    LOG(description, "error sending tx:", tx.err);
    return tx.err;
  }
  LOGF("{} tx sent: {} ({})\n", description, tx.value().Hash(), tx.value().nonce);
  nonceCounter.fetch_add(1);

  base::Error saved = TxStore->SaveTransaction(tx.value());
  if (saved) LOG(description, "error saving tx:", saved);
  return {std::move(tx.value()), std::move(saved)};
}

base::Error RelayServer::awaitTransactionMined(const eth::Transaction& tx) {
  return awaitTransactionMined(tx,
                               [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); });
}

base::Error RelayServer::awaitTransactionMined(const eth::Transaction& tx,
                                               const SleepFunction& sleep) {
  const auto start = clock->Now();
  const eth::Hash hash = tx.Hash();
  // The node client reports a receipt that does not exist yet as an error,
  // so every query ends with a receipt or an error; only the last one counts.
  std::optional<base::Result<eth::Receipt>> last;
  while ((!last || !last->ok()) && clock->Now() - start < kReceiptTimeout) {
    sleep(kReceiptPollInterval);
    last = Client->TransactionReceipt(hash);
  }
  if (!last) {
    // Only a clock that jumped 60 s between two readings gets here.
    base::Error err = base::Errorf("no receipt asked for transaction {} within 60 s", hash.Hex());
    LOG("Could not get tx receipt", err);
    return err;
  }
  if (!last->ok()) {
    LOG("Could not get tx receipt", last->err);
    return last->err;
  }
  if (last->value().status != 1) {
    LOG("tx failed: tx receipt status", last->value().status);
    return base::Errorf("transaction {} failed: receipt status {}", hash.Hex(),
                        last->value().status);
  }
  return {};
}

}  // namespace relay
