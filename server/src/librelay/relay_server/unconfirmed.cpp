// Maintenance of the relay's own pending transactions: entries confirmed
// deeply enough leave the store, and the lowest pending one is signed again
// at a higher price once it has waited too long (one the node dropped is
// handed to it again, as signed, at once). The store is the only
// memory. A re-send keeps its nonce and does not take the nonce lock; the
// hand-over of one the node seems not to hold waits for it, since a new
// transaction's send may be between its record and the node's answer.

#include <mutex>
#include <utility>

#include "eth/signer.h"
#include "librelay/relay_server/nonce.h"
#include "librelay/relay_server/relay_server.h"
#include "utils/log.h"

namespace relay {
namespace {

// A transaction mined at or below the block this far under the latest one
// counts as confirmed.
constexpr uint64_t kConfirmations = 12;
// Seconds a pending entry is left alone after it was last written.
constexpr int64_t kResendAfterSeconds = 300;
// The highest gas price a re-send offers: 100 gwei.
const eth::BigInt kMaxGasPrice = eth::BigInt(100000000000ULL);
// The same cap as a float, so that the log line reads "1e+11".
constexpr double kMaxGasPriceFloat = 1e11;

// The price of a re-send: 20 % more, at most the cap.
eth::BigInt RaisedPrice(const eth::BigInt& price) {
  eth::BigInt raised = price * 120 / 100;
  return raised > kMaxGasPrice ? kMaxGasPrice : raised;
}

// Seconds since the entry was last written. A time stamp from the future (a
// clock stepped back, a corrupt entry) or before the epoch counts as old
// enough, so that the re-send writes a sound one.
int64_t AgeOf(int64_t now, int64_t stamp) {
  if (stamp < 0 || stamp > now) return kResendAfterSeconds;
  return now - stamp;
}

}  // namespace

base::Partial<std::optional<eth::Transaction>> RelayServer::UpdateUnconfirmedTransactions() {
  // Developer mode never re-sends; the store and the node are left alone.
  if (params_.DevMode) return {};

  auto first = store_->GetFirstTransaction();
  if (!first.ok()) {
    LOG("UpdateUnconfirmedTransactions: error retrieving first transaction from local store",
        first.err);
    return first.err;
  }
  if (!first.value()) return {};

  auto latest = client_->HeaderByNumber(std::nullopt);
  if (!latest.ok()) {
    LOG("UpdateUnconfirmedTransactions: error retrieving last block number", latest.err);
    return latest.err;
  }
  // On a chain shorter than the confirmation depth nothing can be confirmed
  // yet; block 0 then stands in for the negative block number.
  const eth::BigInt& latestBlock = latest.value().number;
  const eth::BigInt confirmedBlock =
      latestBlock > kConfirmations ? eth::BigInt(latestBlock - kConfirmations) : eth::BigInt(0);

  const eth::Address self = Address();
  auto confirmedNonce = client_->NonceAt(self, confirmedBlock);
  if (!confirmedNonce.ok()) {
    LOG("UpdateUnconfirmedTransactions: error retrieving nonce for", self, "on block",
        confirmedBlock, confirmedNonce.err);
    return confirmedNonce.err;
  }
  if (auto err = store_->RemoveTransactionsLessThanNonce(confirmedNonce.value())) {
    LOG("UpdateUnconfirmedTransactions: error deleting confirmed transactions", err);
    return err;
  }

  auto pending = store_->GetFirstTransaction();
  if (!pending.ok()) {
    LOG("UpdateUnconfirmedTransactions: error retrieving unconfirmed transaction from local store",
        pending.err);
    return pending.err;
  }
  if (!pending.value()) return {};
  const txstore::TimestampedTransaction& entry = *pending.value();
  const eth::Hash entryHash = entry.Hash();

  auto latestNonce = client_->NonceAt(self, std::nullopt);
  if (!latestNonce.ok()) {
    LOG("UpdateUnconfirmedTransactions: error retrieving nonce for", self, latestNonce.err);
    return latestNonce.err;
  }
  if (entry.nonce < latestNonce.value()) {
    // Mined, but not yet deep enough to leave the store.
    LOG("UpdateUnconfirmedTransactions: awaiting confirmations for next mined transaction",
        latestNonce.value(), entry.nonce, entryHash);
    return {};
  }

  const int64_t age = AgeOf(base::UnixSeconds(clock_->Now()), entry.Timestamp);
  const eth::BigInt raised = RaisedPrice(entry.gasPrice);
  // Geth-like nodes (and hardhat's) take a replacement only at 10 % or more
  // above the price they hold; under the cap, a re-send raises by less.
  const bool raises = raised > entry.gasPrice && raised * 100 >= entry.gasPrice * 110;
  if (age < kResendAfterSeconds || !raises) {
    // A node that no longer holds the transaction (a full pool, a restart)
    // gets it again at once: waiting would only hold back every later
    // nonce. One that holds it waits, or keeps it when a re-send could not
    // replace it (a price at the cap).
    auto holds = nodeHolds(entry);
    if (!holds.ok()) return holds.err;
    // A new transaction's send may be between its record and the node's
    // answer: taken for dropped, it would reach the node twice, and the
    // send would get the node's refusal of the second copy and undo the
    // record of a transaction that is on its way to be mined. Sends hold
    // the nonce lock to their answer, so under it the entry and the node
    // are asked again.
    std::unique_lock<std::mutex> sendsDone(nonceLock, std::defer_lock);
    if (!holds.value() && age < kResendAfterSeconds) {
      sendsDone.lock();
      auto again = store_->GetFirstTransaction();
      if (!again.ok()) {
        LOG("UpdateUnconfirmedTransactions: error retrieving unconfirmed transaction from local "
            "store",
            again.err);
        return again.err;
      }
      // Undone or replaced meanwhile: the next pass judges what is there.
      if (!again.value() || again.value()->Hash() != entryHash) return {};
      holds = nodeHolds(entry);
      if (!holds.ok()) return holds.err;
    }
    if (holds.value()) {
      if (age < kResendAfterSeconds) {
        LOG("UpdateUnconfirmedTransactions: awaiting transaction to be mined", latestNonce.value(),
            entryHash);
      } else if (unraisableLogged_.Load() != entryHash) {
        unraisableLogged_.Store(entryHash);
        if (raised > entry.gasPrice) {
          LOG("UpdateUnconfirmedTransactions: not resending", entryHash,
              "a re-send at the cap would raise its gas price of", entry.gasPrice,
              "wei by less than 10 %, which geth-like nodes do not take as a replacement");
        } else {
          LOG("UpdateUnconfirmedTransactions: not resending", entryHash,
              "a re-send would not raise its gas price of", entry.gasPrice,
              "wei, so no node would take it as a replacement");
        }
      }
      return {};
    }
    LOG("UpdateUnconfirmedTransactions: resending a transaction the node does not hold",
        entry.nonce, entryHash);
    if (age < kResendAfterSeconds) {
      // Young: the stored copy as signed, so that the hash its client holds
      // is the one mined; a higher price waits for the usual age. A refusal
      // is tried again on the next pass (a node that holds it by then lets
      // it wait).
      const eth::Transaction& stored = entry;
      if (base::Error err = client_->SendTransaction(stored)) {
        LOG("UpdateUnconfirmedTransactions: stored transaction", entryHash, "with nonce",
            entry.nonce, "sent again to the node:", err);
        return err;
      }
      LOG("UpdateUnconfirmedTransactions: stored transaction", entryHash, "with nonce", entry.nonce,
          "sent again to the node");
      return std::optional<eth::Transaction>(stored);
    }
  }

  const eth::Transaction& stored = entry;
  auto resent = resendTransaction(stored);
  if (resent.err) {
    LOG("UpdateUnconfirmedTransactions: error resending transaction", entryHash, resent.err);
    return std::move(resent.err);
  }
  const eth::Transaction& newTx = *resent.value;
  const eth::Hash newHash = newTx.Hash();
  LOG("UpdateUnconfirmedTransactions: resent transaction", entry.nonce, entryHash, "as", newHash);

  if (auto err = store_->UpdateTransactionByNonce(newTx)) {
    LOG("UpdateUnconfirmedTransactions: error updating transaction in local store", newHash, err);
    return err;
  }
  return std::move(resent.value);
}

base::Result<bool> RelayServer::nodeHolds(const eth::Transaction& entry) {
  // A pending nonce past the entry's says the node holds it; one that is not
  // may still be a node whose pending nonce ignores its pool, which knows the
  // transaction by its hash. A failed question by hash counts as not held.
  auto held = client_->PendingNonceAt(Address());
  if (!held.ok()) {
    LOG("UpdateUnconfirmedTransactions: error retrieving pending nonce for", Address(), held.err);
    return held.err;
  }
  return held.value() > entry.nonce ||
         NodeKnowsTransaction(*client_, entry.Hash()) == NodeKnows::kYes;
}

base::Partial<std::optional<eth::Transaction>> RelayServer::resendTransaction(
    const eth::Transaction& tx) {
  const eth::BigInt price = RaisedPrice(tx.gasPrice);
  if (tx.gasPrice * 120 / 100 > kMaxGasPrice) {
    LOG("Capping gas price to max value of", kMaxGasPriceFloat);
  }
  auto chainId = ChainID();
  if (!chainId.ok()) return chainId.err;

  // A fresh legacy transaction: the signature values of the stored one are
  // not carried over.
  eth::Transaction fresh;
  fresh.nonce = tx.nonce;
  fresh.gasPrice = price;
  fresh.gas = tx.gas;
  fresh.to = tx.to;
  fresh.value = tx.value;
  fresh.data = tx.data;

  auto signedTx = eth::SignEip155(std::move(fresh), params_.PrivateKey, chainId.value());
  if (!signedTx.ok()) {
    LOG("ResendTransaction: error signing tx", signedTx.err);
    return signedTx.err;
  }
  if (auto err = client_->SendTransaction(signedTx.value())) {
    LOG("ResendTransaction: error sending tx", err);
    return {std::move(signedTx.value()), std::move(err)};
  }
  return std::optional<eth::Transaction>(std::move(signedTx.value()));
}

}  // namespace relay
