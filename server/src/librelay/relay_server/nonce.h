#pragma once

// The relay account's nonce discipline, shared by every RelayServer of the
// process.
//
// nonceCounter holds the nonce the relay expects to use for its next new
// transaction: after a send the node accepted, the nonce of that transaction
// plus one. It starts at 0 and is never persisted; after a restart the first
// pollNonce takes the node's pending nonce. It is written only while
// nonceLock is held; the admission check of relay requests reads it without
// the lock.
//
// nonceLock serialises every new transaction of the relay's own account, from
// the nonce query to the record in the pending transaction store. When the
// store's own lock is needed as well, nonceLock is taken first. Re-sends of
// stored transactions keep their nonce and take neither, except the
// maintenance pass's hand-over of a young stored transaction the node seems
// not to hold: it takes nonceLock, which a send holds up to the node's
// answer, and looks again.
//
// nonceAnswers counts the node's pending nonce answers taken into the
// counter (every send's and SyncNonce's), read and written only while
// nonceLock is held: a question asked outside the lock drops its answer when
// another was taken meanwhile.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "librelay/narv_ethclient/iclient.h"

namespace relay {

extern std::atomic<uint64_t> nonceCounter;
extern std::mutex nonceLock;
extern uint64_t nonceAnswers;

/// What the node says of the transaction `hash`, asked by hash: it knows it
/// (in its pool or mined), it says it does not (a null answer), or the
/// question failed (no answer, or one that could not be read). A node's
/// pending nonce does not tell on every node (ganache's counts mined
/// transactions only), and a transaction handed again to a node that still
/// holds it is executed twice on some (ganache again).
enum class NodeKnows { kYes, kNo, kNoAnswer };
NodeKnows NodeKnowsTransaction(ethclient::IClient& client, const eth::Hash& hash);

}  // namespace relay
