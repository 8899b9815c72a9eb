'use strict';
// penalizeRepeatedNonce and penalizeIllegalTransaction.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ethers } = require('ethers');
const { mined, RelayState, CanRelay } = require('../../server/src/base/testing/oracle/relay_client.js');
const { chain, fundedWallet, freshHub, registeredRelay, oneEvent, assertReverts } = require('../chain-fixture.js');

const n = (x) => ethers.toBeArray(x);

/// The unsigned RLP encoding of a legacy transaction: 6 fields, or 9 under
/// EIP-155 when `chainId` is given.
function unsignedTx({ nonce, gasPrice = 10n ** 9n, gasLimit = 100000n, to, value = 0n, data = '0x', chainId }) {
  const fields = [n(nonce), n(gasPrice), n(gasLimit), to ?? '0x', n(value), data];
  return ethers.encodeRlp(chainId === undefined ? fields : [...fields, n(chainId), '0x', '0x']);
}

/// r ++ s ++ v (27 or 28) over keccak256 of the unsigned encoding, the way
/// the relay signs its transactions.
function signTx(wallet, unsigned) {
  const sig = wallet.signingKey.sign(ethers.keccak256(unsigned));
  return ethers.concat([sig.r, sig.s, ethers.toBeHex(sig.v, 1)]);
}

async function staked() {
  const { hub, recipient } = await freshHub();
  const r = await registeredRelay(hub, { stake: ethers.parseEther('2') });
  const reporter = await fundedWallet();
  const relayCall = (from) => hub.interface.encodeFunctionData('relayCall', [from, recipient.target, '0x', 70n, 1n, 1n, 0n, '0x', '0x']);
  return { hub, recipient, reporter, relayCall, ...r };
}

/// Asserts that the penalty went through: the stake moved to the reporter
/// and the relay is out of business for good.
async function assertPenalized(hub, receipt, { relay, reporter, stake, before }) {
  const { provider } = chain();
  assert.deepEqual(oneEvent(hub, receipt, 'Penalized'), { relay: relay.address, sender: reporter.address, amount: stake });
  assert.equal(await provider.getBalance(reporter.address), before + stake - receipt.gasUsed * receipt.gasPrice);
  const r = await hub.getRelay(relay.address);
  assert.equal(r.totalStake, 0n);
  assert.equal(r.state, RelayState.Penalized);
  await assertReverts(hub.connect(relay).registerRelay(70n, 'http://x'), 'relay not staked, or removed');
  const [status] = await hub.canRelay(relay.address, relay.address, hub.target, '0x', 70n, 1n, 1n, 0n, '0x', '0x');
  assert.equal(status, CanRelay.RELAY_NOT_REGISTERED);
}

test('two different transactions with one nonce forfeit the stake', async (t) => {
  const cases = [
    ['both before EIP-155', undefined, undefined],
    ['both EIP-155 on this chain', 1337n, 1337n],
    ['one of each', undefined, 1337n],
  ];
  for (const [what, chain1, chain2] of cases) {
    await t.test(what, async () => {
      const { hub, reporter, relay, stake, relayCall } = await staked();
      const tx1 = unsignedTx({ nonce: 7n, to: hub.target, data: relayCall(reporter.address), chainId: chain1 });
      const tx2 = unsignedTx({ nonce: 7n, to: hub.target, data: relayCall(relay.address), chainId: chain2 });
      const before = await chain().provider.getBalance(reporter.address);
      const receipt = await mined(hub.connect(reporter).penalizeRepeatedNonce(tx1, signTx(relay, tx1), tx2, signTx(relay, tx2)));
      await assertPenalized(hub, receipt, { relay, reporter, stake, before });
      // Once only.
      await assertReverts(hub.connect(reporter).penalizeRepeatedNonce(tx1, signTx(relay, tx1), tx2, signTx(relay, tx2)), 'relay not staked');
    });
  }
});

test('penalizeRepeatedNonce refusals', async (t) => {
  const { hub, reporter, relay, relayCall } = await staked();
  const other = await fundedWallet();
  const tx = (nonce, data = relayCall(reporter.address), chainId) => unsignedTx({ nonce, to: hub.target, data, chainId });
  const a = tx(3n);
  const b = tx(3n, relayCall(relay.address));
  const cases = [
    ['the same transaction twice', [a, signTx(relay, a), a, signTx(relay, a)], 'transactions are equal'],
    ['different nonces', [a, signTx(relay, a), tx(4n), signTx(relay, tx(4n))], 'different nonces'],
    ['different signers', [a, signTx(relay, a), b, signTx(other, b)], 'different signers'],
    ['a signer that is no relay', [a, signTx(other, a), b, signTx(other, b)], 'relay not staked'],
    ['a malformed signature', [a, '0x1234', b, signTx(relay, b)], 'bad signature'],
    ['an EIP-155 transaction of another chain', [a, signTx(relay, a), tx(3n, '0x', 1n), signTx(relay, tx(3n, '0x', 1n))], 'other chain'],
    ['something that is no RLP list', ['0x01', signTx(relay, '0x01'), b, signTx(relay, b)], 'not an RLP list'],
    ['a list of the wrong length', [ethers.encodeRlp(['0x03', '0x']), signTx(relay, ethers.encodeRlp(['0x03', '0x'])), b, signTx(relay, b)], 'not a legacy transaction'],
  ];
  for (const [what, args, reason] of cases) {
    await t.test(what, () => assertReverts(hub.connect(reporter).penalizeRepeatedNonce(...args), reason));
  }
  assert.equal((await hub.getRelay(relay.address)).state, RelayState.Registered);
});

test('a transaction other than relayCall or registerRelay to the hub forfeits the stake', async (t) => {
  const cases = [
    ['a plain transfer', (h, r) => ({ to: r.address, value: 5n })],
    ['a contract creation', () => ({ to: null, data: '0x6000' })],
    ['another hub function', (h) => ({ to: h.target, data: h.interface.encodeFunctionData('withdraw', [1n]) })],
    ['call data shorter than a selector', (h) => ({ to: h.target, data: '0x12' })],
  ];
  for (const [what, make] of cases) {
    await t.test(what, async () => {
      const { hub, reporter, relay, stake } = await staked();
      const unsigned = unsignedTx({ nonce: 0n, ...make(hub, reporter) });
      const before = await chain().provider.getBalance(reporter.address);
      const receipt = await mined(hub.connect(reporter).penalizeIllegalTransaction(unsigned, signTx(relay, unsigned)));
      await assertPenalized(hub, receipt, { relay, reporter, stake, before });
    });
  }
});

test('real transactions of a relay, as the node mined them', async () => {
  const { hub, reporter, relay, stake } = await staked();
  // Rebuilds the unsigned encoding and r ++ s ++ v of a mined transaction.
  const evidence = async (hash) => {
    const tx = ethers.Transaction.from(await chain().provider.send('eth_getRawTransactionByHash', [hash]));
    assert.equal(tx.from, relay.address);
    const sig = ethers.concat([tx.signature.r, tx.signature.s, ethers.toBeHex(tx.signature.v, 1)]);
    return [tx.unsignedSerialized, sig];
  };
  // The relay's registration (an EIP-155 transaction of this chain) is legal.
  const registration = await mined(hub.connect(relay).registerRelay(70n, 'http://127.0.0.1:8090', { type: 0 }));
  await assertReverts(hub.connect(reporter).penalizeIllegalTransaction(...(await evidence(registration.hash))), 'legal relay transaction');
  // Spending its own balance elsewhere is not.
  const transfer = await mined(relay.sendTransaction({ to: reporter.address, value: 1n, type: 0 }));
  const before = await chain().provider.getBalance(reporter.address);
  const receipt = await mined(hub.connect(reporter).penalizeIllegalTransaction(...(await evidence(transfer.hash))));
  await assertPenalized(hub, receipt, { relay, reporter, stake, before });
});

test('penalizeIllegalTransaction leaves relayCall and registerRelay alone', async (t) => {
  const { hub, reporter, relay, relayCall } = await staked();
  const other = await fundedWallet();
  const cases = [
    ['relayCall to the hub', unsignedTx({ nonce: 1n, to: hub.target, data: relayCall(reporter.address) }), relay, 'legal relay transaction'],
    ['registerRelay to the hub', unsignedTx({ nonce: 1n, to: hub.target, data: hub.interface.encodeFunctionData('registerRelay', [1n, 'u']) }), relay, 'legal relay transaction'],
    ['signed by an account that is no relay', unsignedTx({ nonce: 1n, to: other.address }), other, 'relay not staked'],
  ];
  for (const [what, unsigned, signer, reason] of cases) {
    await t.test(what, () => assertReverts(hub.connect(reporter).penalizeIllegalTransaction(unsigned, signTx(signer, unsigned)), reason));
  }
  await assertReverts(hub.connect(reporter).penalizeIllegalTransaction(unsignedTx({ nonce: 1n, to: other.address }), '0x'), 'bad signature');
  assert.equal((await hub.getRelay(relay.address)).state, RelayState.Registered);
});
