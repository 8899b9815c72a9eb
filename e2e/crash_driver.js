'use strict';
// Drives the crash rounds of the daemon's kill -9 test through the
// JavaScript test client. Reads one JSON command on standard input and prints
// one JSON result:
//
//   {op:"burst", info, url, count, killPid, killAfterMs}
//        posts `count` relay requests at once (each from a fresh sender, so
//        none waits for another's hub nonce) and kills `killPid` with SIGKILL
//        `killAfterMs` after the first post, whether or not the burst is over.
//        -> {replies: [{hash, nonce}], refused: {text: n}, failed: {text: n},
//            killedAfterReplies, repriced}
//        A request refused for its price is posted again at a fresh one
//        (repriced counts those posts).
//        Only replies read whole by the client count.
//   {op:"chainState", info, relay, hashes, waitMinedMs?}
//        -> {receipts: {hash: status or null}, latest, pending, pool}: the
//        receipt status of each hash (null: none), the relay's nonce at the
//        latest block and with the pending transactions, and the relay's
//        transactions in the node's pool [{hash, nonce}]; with waitMinedMs, first
//        waits up to that long until every hash has a receipt and nothing of
//        the relay is pending.
//
// Big integers come back as decimal strings.
const path = require('path');
const { ethers } = require('ethers');
const client = require(path.join(__dirname, 'client', 'relay-client.js'));

const { sleep, runDriver } = require(path.join(__dirname, 'testing', 'driver.js'));
const bump = (m, k) => (m[k] = (m[k] || 0) + 1);

async function burst({ info, url, count, killPid, killAfterMs }) {
  const provider = client.connect(info.rpcUrl, info.chainId);
  const recipient = client.recipientAt(info.recipient, provider);
  const addr = await client.getAddr(url);
  const relayAddress = ethers.getAddress(addr.RelayServerAddress);
  const encodedFunction = recipient.interface.encodeFunctionData('increment');
  // Ten times the relay's price: the test's relay asks a tenth of the node's
  // suggestion, so this is what the node suggests, and the blocks this burst
  // fills leave the suggestion where it was. The suggestion still moves a
  // little from block to block: a request refused for its price is built
  // again at ten times a fresh reading (at most five times). The test is not
  // about the price, and a refusal that is not about it still counts.
  const build = (sender, minGasPrice) => client.buildRelayRequest({
    sender, hub: info.hub, relay: relayAddress, to: info.recipient, encodedFunction,
    transactionFee: 70n, gasPrice: minGasPrice * 10n, gasLimit: 100000n,
    nonce: 0n, relayMaxNonce: 1n << 40n, chainId: BigInt(info.chainId),
  });
  const requests = [];
  for (let i = 0; i < count; i++) {
    const sender = ethers.Wallet.createRandom().connect(provider);
    requests.push({ sender, json: (await build(sender, addr.MinGasPrice)).json });
  }
  const replies = [];
  const refused = {};
  const failed = {};
  let repriced = 0;
  let killedAfterReplies = -1;
  const kill = sleep(killAfterMs).then(() => {
    killedAfterReplies = replies.length;
    try {
      process.kill(killPid, 'SIGKILL');
    } catch (e) {
      bump(failed, `kill: ${e.message}`);
    }
  });
  await Promise.all(requests.map(async (r) => {
    try {
      let reply = await client.postRelay(url, r.json);
      for (let again = 0; again < 5 && reply && reply.error === 'Unacceptable gasPrice'; again++) {
        repriced++;
        const fresh = await client.getAddr(url);
        reply = await client.postRelay(url, (await build(r.sender, fresh.MinGasPrice)).json);
      }
      if (reply && typeof reply === 'object' && 'error' in reply) return bump(refused, String(reply.error));
      const tx = client.checkSignedTransaction(reply, { expectedFrom: relayAddress });
      replies.push({ hash: reply.hash, nonce: tx.nonce.toString() });
    } catch (e) {
      bump(failed, (e.cause && e.cause.code) || e.message.slice(0, 120));
    }
  }));
  await kill;
  provider.destroy();
  return { replies, refused, failed, killedAfterReplies, repriced };
}

async function chainState({ info, relay, hashes, waitMinedMs = 0 }) {
  const provider = client.connect(info.rpcUrl, info.chainId);
  const end = Date.now() + waitMinedMs;
  for (;;) {
    // The relay's transactions waiting in the node's pool, first: blocks
    // keep taking them out.
    const content = await provider.send('txpool_content', []);
    const pool = [];
    for (const part of [content.pending || {}, content.queued || {}]) {
      for (const [from, byNonce] of Object.entries(part)) {
        if (from.toLowerCase() !== relay.toLowerCase()) continue;
        for (const tx of Object.values(byNonce)) pool.push({ hash: tx.hash, nonce: String(BigInt(tx.nonce)) });
      }
    }
    const receipts = {};
    let missing = 0;
    for (const h of hashes) {
      const r = await provider.getTransactionReceipt(h);
      receipts[h] = r ? r.status : null;
      if (!r) missing++;
    }
    const latest = await provider.getTransactionCount(relay, 'latest');
    const pending = await provider.getTransactionCount(relay, 'pending');
    if ((missing === 0 && latest === pending) || Date.now() >= end) {
      provider.destroy();
      return { receipts, latest: String(latest), pending: String(pending), pool };
    }
    await sleep(200);
  }
}

runDriver({ burst, chainState });
