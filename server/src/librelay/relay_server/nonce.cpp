#include "librelay/relay_server/nonce.h"

#include "librelay/relay_server/relay_server.h"
#include "utils/log.h"

namespace relay {

// Both are constant-initialised, so they exist before any code runs.
std::atomic<uint64_t> nonceCounter{0};
std::mutex nonceLock;

base::Result<uint64_t> RelayServer::pollNonce() {
  auto pending = Client->PendingNonceAt(Address());
  if (!pending.ok()) {
    LOG(pending.err);
    return pending.err;
  }
  // Developer mode follows the node in either direction; otherwise the
  // counter is a cache that may only run ahead of the node (transactions the
  // node has not seen yet, or has dropped).
  if (DevMode || pending.value() >= nonceCounter.load()) {
    nonceCounter.store(pending.value());
    return pending.value();
  }
  return nonceCounter.load();
}

base::Error RelayServer::SyncNonce() {
  std::lock_guard lock(nonceLock);
  return pollNonce().err;
}

}  // namespace relay
