// The relay's own new transactions. Each is sent under the nonce lock in the
// order: sign, record in the store (a synced write), hand to the node, advance
// the counter. A crash at any point therefore leaves every transaction that
// may be on the network in the store, and the caller hears of a send only
// after its record is on disk. When the node refuses the transaction in its
// answer, the record is undone (the nonce's entry is put back as it was), so
// that the nonce is reused by the next send. When the send fails without such
// an answer (a lost connection, a time-out), the node may hold the
// transaction: its record stays, and maintenance re-sends it if it is not
// mined. The counter is not advanced either way; the next send asks the node.

#include <string_view>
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

// What one send has written to the store before handing its transaction to
// the node.
struct PreSendRecord {
  /// The nonce's entry as it was before the send's first record.
  std::optional<txstore::PriorEntry> prior;
  /// The hash of the transaction recorded last.
  std::optional<eth::Hash> recorded;
  /// The store's refusal of a record.
  base::Error storeErr;
  /// The last transaction the signer was given, before signing.
  std::optional<eth::Transaction> unsignedTx;
};

// Records `tx` durably before it is sent; the first record keeps what the
// entry held before, to undo the send's records.
base::Error Record(txstore::ITxStore& store, const eth::Transaction& tx, PreSendRecord& rec) {
  auto prior = store.ReplaceTransaction(tx);
  if (!prior.ok()) {
    rec.storeErr = prior.err;
    return prior.err;
  }
  if (!rec.prior) rec.prior = std::move(prior.value());
  rec.recorded = tx.Hash();
  return {};
}

// Puts the nonce's entry back as it was before the send: its transaction is
// not on the network.
void Undo(txstore::ITxStore& store, const std::string& description, PreSendRecord& rec) {
  if (!rec.prior) return;
  if (base::Error err = store.RestoreEntry(*rec.prior)) {
    LOG(description, "error restoring the store after a refused send:", err);
  }
  rec.prior.reset();
  rec.recorded.reset();
}

// After a failed send: a refusal the node stated undoes the record; any other
// failure keeps it, since the transaction may be on the network.
void AfterFailedSend(txstore::ITxStore& store, const std::string& description, PreSendRecord& rec,
                     const base::Error& err) {
  if (err.IsAnswer()) {
    Undo(store, description, rec);
    return;
  }
  if (rec.recorded) {
    LOG(description, "tx may have reached the node; it stays recorded:", *rec.recorded);
  }
}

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
  auto signedTx = eth::SignEip155(std::move(tx), params_.PrivateKey, chainId.value());
  if (!signedTx.ok()) {
    LOG(description, "error signing tx:", signedTx.err);
    return signedTx.err;
  }
  // Not recorded: not sent. The caller gets no transaction.
  PreSendRecord rec;
  if (base::Error err = Record(*store_, signedTx.value(), rec)) {
    LOG(description, "error saving tx:", err);
    return err;
  }
  if (base::Error err = client_->SendTransaction(signedTx.value())) {
    LOG(description, "error sending tx:", err);
    AfterFailedSend(*store_, description, rec, err);
    return {std::move(signedTx.value()), std::move(err)};
  }
  LOG(description, "tx sent:", signedTx.value().Hash());
  nonceCounter.fetch_add(1);
  return std::optional<eth::Transaction>(std::move(signedTx.value()));
}

namespace {

// The node refused the transaction for want of a chain id: the same
// transaction, signed under EIP-155 with the chain id (or the error of
// asking for it), recorded in `store` and sent through `client` in its place
// with the relay's `key`. Called with the nonce lock held.
base::Partial<std::optional<eth::Transaction>> SendWithChainId(
    const base::Result<eth::BigInt>& chainId, const eth::PrivateKey& key,
    ethclient::IClient& client, txstore::ITxStore& store, const std::string& description,
    eth::Transaction unsignedTx, PreSendRecord& rec) {
  if (!chainId.ok()) {
    LOG(description, "error getting chain id:", chainId.err);
    Undo(store, description, rec);
    return chainId.err;
  }
  LOG(description, "node refuses transactions without chain id; sending it signed with chain id",
      chainId.value());
  auto signedTx = eth::SignEip155(std::move(unsignedTx), key, chainId.value());
  if (!signedTx.ok()) {
    LOG(description, "error signing tx:", signedTx.err);
    Undo(store, description, rec);
    return signedTx.err;
  }
  if (base::Error err = Record(store, signedTx.value(), rec)) {
    LOG(description, "error saving tx:", err);
    Undo(store, description, rec);
    return err;
  }
  if (base::Error err = client.SendTransaction(signedTx.value())) {
    LOG(description, "error sending tx:", err);
    AfterFailedSend(store, description, rec, err);
    return err;
  }
  LOGF("{} tx sent: {} ({})\n", description, signedTx.value().Hash(), signedTx.value().nonce);
  nonceCounter.fetch_add(1);
  return std::optional<eth::Transaction>(std::move(signedTx.value()));
}

}  // namespace

base::Partial<std::optional<eth::Transaction>> RelayServer::sendDataTransaction(
    const std::string& description, const TransactionBuilder& build) {
  LOG(description, "tx sending");
  std::lock_guard lock(nonceLock);

  bind::TransactOptions opts = bind::NewKeyedTransactor(params_.PrivateKey);
  auto nonce = pollNonce();
  if (!nonce.ok()) {
    LOG(description, "error polling nonce:", nonce.err);
    return nonce.err;
  }
  opts.Nonce = eth::BigInt(nonce.value());

  // The binding signs and sends in one call: its signer records the signed
  // transaction before the binding can hand it to the node, and a refused
  // record fails the signing, so that nothing is sent. The builder keeps
  // nothing after it returns, so the references do not outlive this call.
  PreSendRecord rec;
  opts.Signer = [&rec, keyed = std::move(opts.Signer), store = store_.get()](
                    eth::SigningScheme scheme, const eth::Address& from,
                    eth::Transaction tx) -> base::Result<eth::Transaction> {
    rec.unsignedTx = tx;
    auto signedTx = keyed(scheme, from, std::move(tx));
    if (!signedTx.ok()) return signedTx;
    if (base::Error err = Record(*store, signedTx.value(), rec)) return err;
    return signedTx;
  };

  // An exception from the builder leaves through the lock guard: the lock is
  // released and the counter untouched. A record already made stays, since
  // its transaction may have reached the node.
  auto tx = build(std::move(opts));
  if (!tx.ok()) {
    if (rec.storeErr) {
      LOG(description, "error saving tx:", rec.storeErr);
      return rec.storeErr;
    }
    if (rec.recorded && rec.unsignedTx && tx.err.Is(base::ErrorKind::kUnprotectedRefused)) {
      return SendWithChainId(ChainID(), params_.PrivateKey, *client_, *store_, description,
                             *rec.unsignedTx, rec);
    }
    LOG(description, "error sending tx:", tx.err);
    AfterFailedSend(*store_, description, rec, tx.err);
    return tx.err;
  }
  const eth::Hash sentHash = tx.value().Hash();
  LOGF("{} tx sent: {} ({})\n", description, sentHash, tx.value().nonce);
  nonceCounter.fetch_add(1);
  if (rec.recorded == sentHash) return std::optional<eth::Transaction>(std::move(tx.value()));

  // A builder that signed by other means than the options' signer: its
  // transaction is recorded only now, after the send.
  base::Error saved = store_->SaveTransaction(tx.value());
  if (saved) LOG(description, "error saving tx:", saved);
  return {std::move(tx.value()), std::move(saved)};
}

base::Error RelayServer::awaitTransactionMined(const eth::Transaction& tx) {
  return awaitTransactionMined(tx, [this](std::chrono::nanoseconds d) { clock_->SleepFor(d); });
}

base::Error RelayServer::awaitTransactionMined(const eth::Transaction& tx,
                                               const SleepFunction& sleep) {
  const auto start = clock_->Steady();
  const eth::Hash hash = tx.Hash();
  // The node client reports a receipt that does not exist yet as an error,
  // so every query ends with a receipt or an error; only the last one counts.
  std::optional<base::Result<eth::Receipt>> last;
  while ((!last || !last->ok()) && clock_->Steady() - start < kReceiptTimeout) {
    sleep(kReceiptPollInterval);
    last = client_->TransactionReceipt(hash);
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
