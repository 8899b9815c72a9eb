#include "librelay/relay_server/nonce.h"

#include <algorithm>

#include "librelay/relay_server/relay_server.h"
#include "utils/log.h"

namespace relay {

// Both are constant-initialised, so they exist before any code runs.
std::atomic<uint64_t> nonceCounter{0};
std::mutex nonceLock;
uint64_t nonceAnswers = 0;

NodeKnows NodeKnowsTransaction(ethclient::IClient& client, const eth::Hash& hash) {
  auto held = client.TransactionByHash(hash);
  if (held.ok()) return NodeKnows::kYes;
  return held.err.Is(base::ErrorKind::kNotFound) ? NodeKnows::kNo : NodeKnows::kNoAnswer;
}

base::Result<uint64_t> RelayServer::pollNonce() {
  auto pending = client_->PendingNonceAt(Address());
  if (!pending.ok()) {
    LOG(pending.err);
    return pending.err;
  }
  ++nonceAnswers;
  return takePendingNonce(pending.value());
}

base::Result<uint64_t> RelayServer::takePendingNonce(uint64_t pending) {
  // Developer mode follows the node in either direction; otherwise the
  // counter is a cache that may only run ahead of the node (transactions the
  // node has not seen yet, or has dropped).
  if (params_.DevMode) {
    nonceCounter.store(pending);
    return pending;
  }
  const bool counterAhead = nonceCounter.load() > pending;
  uint64_t next = std::max(pending, nonceCounter.load());
  // A nonce whose transaction is still in the store belongs to that
  // transaction, also when the node does not hold it (a full pool, a node
  // restart, a crash between the record and the send): a new transaction
  // there would take its place and leave its client with a hash that is
  // never mined. From the node's own pending nonce on (the counter is not
  // ahead after a restart) the node should hold none of them: each it does
  // not know is handed to it again, as it was signed, so that the later
  // nonces do not wait behind a gap. Only the entries from `next` on can take
  // part: the store is not read below it (it holds every transaction sent
  // and not yet confirmed).
  auto stored = store_->ListTransactionsFrom(next);
  if (!stored.ok()) {
    LOG(stored.err);
    return stored.err;
  }
  for (const auto& entry : stored.value()) {
    if (entry.nonce != next) continue;
    // A failed question counts as not known, so that such a node gets the
    // transaction as before.
    if (!counterAhead && NodeKnowsTransaction(*client_, entry.Hash()) != NodeKnows::kYes) {
      if (base::Error err = client_->SendTransaction(entry)) {
        LOG("stored transaction", entry.Hash(), "with nonce", entry.nonce,
            "sent again to the node:", err);
      } else {
        LOG("stored transaction", entry.Hash(), "with nonce", entry.nonce,
            "sent again to the node");
      }
    }
    ++next;
  }
  nonceCounter.store(next);
  return next;
}

base::Error RelayServer::SyncNonce() {
  // The node is asked outside the lock, so that no send waits a round trip
  // behind this question. A send holds the lock from before its own nonce
  // query until its counter is moved on: one whose query was answered after
  // this question began knows better, and this answer is dropped (in
  // developer mode it could take the counter back below that send's nonce).
  // Without such a send the answer is as good as one asked under the lock:
  // nothing else moves the counter, and re-sends keep their stored nonces.
  uint64_t answersBefore = 0;
  {
    std::lock_guard lock(nonceLock);
    answersBefore = nonceAnswers;
  }
  auto pending = client_->PendingNonceAt(Address());
  if (!pending.ok()) {
    LOG(pending.err);
    return pending.err;
  }
  std::lock_guard lock(nonceLock);
  if (nonceAnswers != answersBefore) return {};
  ++nonceAnswers;
  return takePendingNonce(pending.value()).err;
}

}  // namespace relay
