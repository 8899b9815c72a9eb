'use strict';
// canRelay's answers, requiredGas and maxPossibleCharge, and the request
// signature scheme shared by the hub and the JS client.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ethers } = require('ethers');
const client = require('../../server/src/base/testing/oracle/relay_client.js');
const { CanRelay, mined, buildRelayRequest, requestHash } = client;
const { chain, fundedWallet, freshHub, registeredRelay } = require('../chain-fixture.js');

const GWEI = 10n ** 9n;
const CURVE_N = 0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141n;

const ask = (hub, q) =>
  hub.canRelay(q.relay, q.from, q.to, q.encodedFunction, q.transactionFee, q.gasPrice, q.gasLimit, q.nonce, q.signature, q.approvalData);

let setup;
async function world() {
  if (setup) return setup;
  const { hub, recipient, deployer } = await freshHub();
  const relay = await registeredRelay(hub, { fee: 70n });
  const sender = await fundedWallet();
  const base = {
    sender,
    hub: hub.target,
    relay: relay.relay.address,
    to: recipient.target,
    encodedFunction: recipient.interface.encodeFunctionData('increment'),
    transactionFee: 70n,
    gasPrice: 2n * GWEI,
    gasLimit: 100000n,
    relayMaxNonce: 10n,
    approvalData: '0x',
  };
  const sign = (overrides = {}) => buildRelayRequest({ ...base, ...overrides });
  setup = { hub, recipient, deployer, relay, sender, base, sign, good: await sign() };
  return setup;
}

test('a good request is accepted, with the recipient hook\'s answer as context', async () => {
  const { hub, good } = await world();
  const [status, context] = await ask(hub, good);
  assert.equal(status, CanRelay.OK);
  assert.equal(context, ethers.zeroPadValue('0x', 32)); // acceptRelayedCall answered 0
});

test('the signed hash is the documented encoding', async () => {
  const { good } = await world();
  const expected = ethers.keccak256(
    ethers.concat([
      ethers.id('quenvar.relay-request.v1'),
      ethers.toBeHex(good.chainId, 32),
      ethers.zeroPadValue(good.hub, 32),
      ethers.zeroPadValue(good.relay, 32),
      ethers.zeroPadValue(good.from, 32),
      ethers.zeroPadValue(good.to, 32),
      ethers.keccak256(good.encodedFunction),
      ethers.toBeHex(good.transactionFee, 32),
      ethers.toBeHex(good.gasPrice, 32),
      ethers.toBeHex(good.gasLimit, 32),
      ethers.toBeHex(good.nonce, 32),
    ]),
  );
  assert.equal(requestHash(good), expected);
  assert.equal(ethers.verifyMessage(ethers.getBytes(expected), good.signature), good.from);
  assert.equal(good.chainId, BigInt(chain().info.chainId));
});

test('code 1: the relay is not registered', async (t) => {
  const { hub, recipient, sign } = await world();
  const owner = await fundedWallet();
  const staked = await fundedWallet();
  await mined(hub.connect(owner).stake(staked.address, 30n, { value: 1n }));
  const removed = await registeredRelay(hub, { fee: 70n });
  await mined(hub.connect(removed.owner).removeRelayByOwner(removed.relay.address));
  const cases = [
    ['an unknown account', ethers.Wallet.createRandom().address],
    ['staked, never registered', staked.address],
    ['removed by its owner', removed.relay.address],
    ['the recipient itself', recipient.target],
  ];
  for (const [what, relay] of cases) {
    await t.test(what, async () => {
      const [status] = await ask(hub, await sign({ relay }));
      assert.equal(status, CanRelay.RELAY_NOT_REGISTERED);
    });
  }
});

test('code 2: the signature does not recover to from', async (t) => {
  const { hub, good, sign } = await world();
  const other = ethers.Wallet.createRandom();
  const sig = ethers.Signature.from(good.signature);
  const highS = ethers.concat([sig.r, ethers.toBeHex(CURVE_N - BigInt(sig.s), 32), ethers.toBeHex(sig.v === 27 ? 28 : 27, 1)]);
  // Every signed field, changed after signing, breaks the signature.
  const cases = [
    ['from another account', { ...good, from: other.address }],
    ['to changed', { ...good, to: other.address }],
    ['encodedFunction changed', { ...good, encodedFunction: good.encodedFunction + '00' }],
    ['transactionFee changed', { ...good, transactionFee: 71n }],
    ['gasPrice changed', { ...good, gasPrice: good.gasPrice + 1n }],
    ['gasLimit changed', { ...good, gasLimit: good.gasLimit + 1n }],
    ['nonce changed', { ...good, nonce: good.nonce + 1n }],
    ['signed for another hub', { ...(await sign({ hub: other.address, nonce: good.nonce })), hub: good.hub }],
    ['signed for another relay', { ...(await sign({ relay: other.address })), relay: good.relay }],
    ['signed for another chain', await sign({ chainId: 1n })],
    ['signed by another key', { ...good, signature: await client.signRequest(other, good) }],
    ['empty signature', { ...good, signature: '0x' }],
    ['64 bytes', { ...good, signature: ethers.dataSlice(good.signature, 0, 64) }],
    ['66 bytes', { ...good, signature: good.signature + '00' }],
    ['v 0 instead of 27/28', { ...good, signature: ethers.concat([sig.r, sig.s, ethers.toBeHex(sig.v - 27, 1)]) }],
    ['the high-s twin', { ...good, signature: highS }],
  ];
  for (const [what, q] of cases) {
    await t.test(what, async () => {
      const [status] = await ask(hub, q);
      assert.equal(status, CanRelay.WRONG_SIGNATURE);
    });
  }
  // The twin does recover to the sender with a plain ecrecover: the hub
  // refuses it on purpose.
  const digest = ethers.hashMessage(ethers.getBytes(requestHash(good)));
  const ecrecover = await chain().provider.call({
    to: '0x0000000000000000000000000000000000000001',
    data: ethers.concat([digest, ethers.toBeHex(sig.v === 27 ? 28 : 27, 32), sig.r, ethers.toBeHex(CURVE_N - BigInt(sig.s), 32)]),
  });
  assert.equal(ethers.getAddress(ethers.dataSlice(ecrecover, 12)), good.from);
  // approvalData is not signed: changing it keeps the request valid.
  assert.equal((await ask(hub, { ...good, approvalData: '0x1234' }))[0], CanRelay.OK);
});

test('code 3: the nonce is not the sender\'s next', async () => {
  const { hub, sign, sender } = await world();
  assert.equal(await hub.getNonce(sender.address), 0n);
  assert.equal((await ask(hub, await sign({ nonce: 1n })))[0], CanRelay.WRONG_NONCE);
  assert.equal((await ask(hub, await sign({ nonce: 2n ** 256n - 1n })))[0], CanRelay.WRONG_NONCE);
});

test('code 4: fee, gas price or gas limit outside the hub\'s terms', async (t) => {
  const { hub, sign } = await world();
  // The relay registered with fee 70.
  const cases = [
    ['fee below the registered one', { transactionFee: 69n }, CanRelay.UNACCEPTABLE_TERMS],
    ['fee equal to the registered one', { transactionFee: 70n }, CanRelay.OK],
    ['fee at the maximum', { transactionFee: 1000n }, CanRelay.OK],
    ['fee above the maximum', { transactionFee: 1001n }, CanRelay.UNACCEPTABLE_TERMS],
    ['gas price 0', { gasPrice: 0n }, CanRelay.UNACCEPTABLE_TERMS],
    ['gas price 1 wei', { gasPrice: 1n }, CanRelay.OK],
    ['gas price at the maximum', { gasPrice: 10000n * GWEI }, CanRelay.OK],
    ['gas price above the maximum', { gasPrice: 10000n * GWEI + 1n }, CanRelay.UNACCEPTABLE_TERMS],
    ['gas limit 0', { gasLimit: 0n }, CanRelay.OK],
    ['gas limit at the maximum', { gasLimit: 10000000n }, CanRelay.OK],
    ['gas limit above the maximum', { gasLimit: 10000001n }, CanRelay.UNACCEPTABLE_TERMS],
  ];
  for (const [what, overrides, expected] of cases) {
    await t.test(what, async () => {
      assert.equal((await ask(hub, await sign(overrides)))[0], expected);
    });
  }
});

test('code 5: the recipient is no contract, is the hub, or refuses', async () => {
  const { hub, recipient, deployer, sign, sender } = await world();
  assert.equal((await ask(hub, await sign({ to: ethers.Wallet.createRandom().address })))[0], CanRelay.RECIPIENT_REFUSED);
  assert.equal((await ask(hub, await sign({ to: hub.target })))[0], CanRelay.RECIPIENT_REFUSED);

  await mined(recipient.connect(deployer).setRefused(sender.address, true));
  const [status, context] = await ask(hub, await sign());
  assert.equal(status, CanRelay.RECIPIENT_REFUSED);
  assert.equal(context, ethers.toBeHex(1, 32)); // the hook's answer
  await mined(recipient.connect(deployer).setRefused(sender.address, false));
  assert.equal((await ask(hub, await sign()))[0], CanRelay.OK);
});

test('refusals are tested in order: relay, signature, nonce, terms, recipient', async () => {
  const { hub, sign } = await world();
  const unknown = ethers.Wallet.createRandom().address;
  const wrongTerms = await sign({ nonce: 5n, transactionFee: 1n, to: unknown });
  const forged = { ...wrongTerms, signature: await client.signRequest(ethers.Wallet.createRandom(), wrongTerms) };
  // Everything wrong at once reports the first check.
  assert.equal((await ask(hub, { ...forged, relay: unknown }))[0], CanRelay.RELAY_NOT_REGISTERED);
  assert.equal((await ask(hub, forged))[0], CanRelay.WRONG_SIGNATURE);
  assert.equal((await ask(hub, await sign({ nonce: 5n, transactionFee: 1n, to: unknown })))[0], CanRelay.WRONG_NONCE);
  assert.equal((await ask(hub, await sign({ transactionFee: 1n, to: unknown })))[0], CanRelay.UNACCEPTABLE_TERMS);
  assert.equal((await ask(hub, await sign({ to: unknown })))[0], CanRelay.RECIPIENT_REFUSED);
});

test('requiredGas and maxPossibleCharge follow the documented arithmetic', async (t) => {
  const { hub } = await world();
  const required = (s) => s + s / 63n + 150000n;
  const cases = [
    [0n, 1n, 0n],
    [62n, 1n, 0n],
    [63n, 1n, 0n],
    [100000n, 2n * GWEI, 70n],
    [10000000n, 10000n * GWEI, 1000n],
    [21000n, 3n, 1n], // (171333 * 3 * 101) / 100 rounds down
  ];
  for (const [stipend, gasPrice, fee] of cases) {
    await t.test(`stipend ${stipend}, gas price ${gasPrice}, fee ${fee}`, async () => {
      assert.equal(await hub.requiredGas(stipend), required(stipend));
      assert.equal(await hub.maxPossibleCharge(stipend, gasPrice, fee), (required(stipend) * gasPrice * (100n + fee)) / 100n);
    });
  }
  // Overflowing inputs revert rather than wrap.
  await assert.rejects(hub.maxPossibleCharge(2n ** 255n, 2n, 0n));
});
