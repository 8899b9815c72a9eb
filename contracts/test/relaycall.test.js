'use strict';
// relayCall: the relayed call, the sender's nonce, the charge and the
// owner's credit, and the refusals that emit CanRelayFailed.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ethers } = require('ethers');
const { CanRelay, mined, buildRelayRequest, depositFor } = require('../../server/src/base/testing/oracle/relay_client.js');
const { chain, fundedWallet, freshHub, deployRecipient, registeredRelay, eventsOf, oneEvent, assertReverts } = require('../chain-fixture.js');

const GWEI = 10n ** 9n;
const FEE = 70n;
const GAS_PRICE = 2n * GWEI;

let setup;
async function world() {
  if (setup) return setup;
  const { hub, recipient, deployer } = await freshHub();
  const r = await registeredRelay(hub, { fee: FEE });
  await depositFor(hub, deployer, recipient.target, ethers.parseEther('10'));
  setup = { hub, recipient, deployer, ...r };
  return setup;
}

async function request(overrides = {}) {
  const { hub, recipient, relay } = await world();
  const sender = overrides.sender ?? (await fundedWallet());
  return buildRelayRequest({
    sender,
    hub: hub.target,
    relay: relay.address,
    to: recipient.target,
    encodedFunction: recipient.interface.encodeFunctionData('increment'),
    transactionFee: FEE,
    gasPrice: GAS_PRICE,
    gasLimit: 100000n,
    relayMaxNonce: 1000n,
    ...overrides,
  });
}

/// Sends the request as relayCall from `from` (the relay by default) with the
/// hub's requiredGas and the request's gas price, like the daemon does.
async function relay(q, { from, gasLimit, gasPrice } = {}) {
  const { hub } = await world();
  const signer = from ?? (await world()).relay;
  return mined(
    hub
      .connect(signer)
      .relayCall(q.from, q.to, q.encodedFunction, q.transactionFee, q.gasPrice, q.gasLimit, q.nonce, q.signature, q.approvalData, {
        type: 0,
        gasLimit: gasLimit ?? (await hub.requiredGas(q.gasLimit)),
        gasPrice: gasPrice ?? q.gasPrice,
      }),
  );
}

const balances = async (hub, ...accounts) => Promise.all(accounts.map((a) => hub.balanceOf(a)));

test('a relayed call runs as the sender and is paid from the recipient\'s deposit', async () => {
  const { hub, recipient, relay: relayWallet, owner } = await world();
  const q = await request();
  const counter = await recipient.counter();
  const [depositBefore, creditBefore] = await balances(hub, recipient.target, owner.address);

  const receipt = await relay(q);
  assert.equal(await recipient.counter(), counter + 1n);
  assert.equal(await recipient.lastSender(), q.from); // not the hub: the appended sender
  assert.equal(await hub.getNonce(q.from), 1n);

  const ev = oneEvent(hub, receipt, 'TransactionRelayed');
  assert.equal(ev.relay, relayWallet.address);
  assert.equal(ev.from, q.from);
  assert.equal(ev.to, q.to);
  assert.equal(ev.selector, recipient.interface.getFunction('increment').selector);
  assert.equal(ev.status, 0n);
  assert.equal(eventsOf(hub, receipt, 'CanRelayFailed').length, 0);

  // What the recipient loses the owner gains; it is about the gas the relay
  // paid, with the fee on top, and never above maxPossibleCharge.
  const [depositAfter, creditAfter] = await balances(hub, recipient.target, owner.address);
  assert.equal(depositBefore - depositAfter, ev.charge);
  assert.equal(creditAfter - creditBefore, ev.charge);
  assert.ok(ev.charge <= (await hub.maxPossibleCharge(q.gasLimit, q.gasPrice, q.transactionFee)));
  const cost = (receipt.gasUsed * q.gasPrice * (100n + FEE)) / 100n;
  const ratio = Number(ev.charge) / Number(cost);
  assert.ok(ratio > 0.85 && ratio < 1.15, `charge ${ev.charge} against a cost of ${cost} with fee`);

  // The owner can take the credit out.
  const before = await chain().provider.getBalance(owner.address);
  const w = await mined(hub.connect(owner).withdraw(ev.charge));
  assert.equal(await chain().provider.getBalance(owner.address), before + ev.charge - w.gasUsed * w.gasPrice);
});

test('the same request cannot be relayed twice', async () => {
  const { hub, recipient } = await world();
  const q = await request();
  await relay(q);
  const counter = await recipient.counter();
  const deposit = await hub.balanceOf(recipient.target);
  const again = await relay(q, { gasLimit: 500000n });
  assert.equal(again.status, 1); // no revert
  assert.deepEqual(oneEvent(hub, again, 'CanRelayFailed'), {
    relay: (await world()).relay.address,
    from: q.from,
    to: q.to,
    selector: recipient.interface.getFunction('increment').selector,
    reason: CanRelay.WRONG_NONCE,
  });
  assert.equal(eventsOf(hub, again, 'TransactionRelayed').length, 0);
  assert.equal(await recipient.counter(), counter);
  assert.equal(await hub.getNonce(q.from), 1n);
  assert.equal(await hub.balanceOf(recipient.target), deposit);
});

test('refusals emit CanRelayFailed with their code and change nothing', async (t) => {
  const { hub, recipient, deployer, relay: relayWallet } = await world();
  const stranger = await fundedWallet();
  const poor = await deployRecipient(hub, deployer);
  const maxCharge = await hub.maxPossibleCharge(100000n, GAS_PRICE, FEE);
  await depositFor(hub, deployer, poor.target, maxCharge - 1n);
  const good = await request();
  const cases = [
    ['sent by an account that is no relay', good, { from: stranger }, CanRelay.RELAY_NOT_REGISTERED],
    ['a field changed after signing', { ...good, gasLimit: 100001n }, {}, CanRelay.WRONG_SIGNATURE],
    ['a future nonce', await request({ nonce: 1n }), {}, CanRelay.WRONG_NONCE],
    ['a fee below the relay\'s', await request({ transactionFee: FEE - 1n }), {}, CanRelay.UNACCEPTABLE_TERMS],
    ['a recipient without code', await request({ to: stranger.address }), {}, CanRelay.RECIPIENT_REFUSED],
    ['a deposit one wei below the maximum charge', await request({ to: poor.target }), {}, CanRelay.DEPOSIT_TOO_LOW],
    ['a transaction cheaper than the signed gas price', await request({ gasPrice: 3n * GWEI }), { gasPrice: GAS_PRICE }, CanRelay.GAS_PRICE_BELOW_REQUEST],
  ];
  for (const [what, q, options, reason] of cases) {
    await t.test(what, async () => {
      const deposit = await hub.balanceOf(q.to);
      const receipt = await relay(q, { gasLimit: 500000n, ...options });
      const ev = oneEvent(hub, receipt, 'CanRelayFailed');
      assert.equal(ev.reason, reason);
      assert.equal(ev.relay, (options.from ?? relayWallet).address);
      assert.equal(eventsOf(hub, receipt, 'TransactionRelayed').length, 0);
      assert.equal(await hub.getNonce(q.from), 0n);
      assert.equal(await hub.balanceOf(q.to), deposit);
    });
  }
  // With exactly the maximum charge deposited the call goes through.
  await depositFor(hub, deployer, poor.target, 1n);
  const q = await request({ to: poor.target });
  const receipt = await relay(q);
  assert.equal(oneEvent(hub, receipt, 'TransactionRelayed').status, 0n);
  assert.equal(await poor.lastSender(), q.from);
  assert.equal(await recipient.hub(), hub.target);
});

test('a failing relayed call is still charged and takes the nonce', async (t) => {
  const { hub, recipient } = await world();
  const cases = [
    ['it reverts', 'fail', 100000n],
    ['it uses up all its gas', 'spin', 300000n],
    ['it is a large gas limit used up', 'spin', 5000000n],
  ];
  for (const [what, fn, gasLimit] of cases) {
    await t.test(what, async () => {
      const q = await request({ encodedFunction: recipient.interface.encodeFunctionData(fn), gasLimit });
      const deposit = await hub.balanceOf(recipient.target);
      // requiredGas is enough even when the relayed call takes all of its stipend.
      const receipt = await relay(q);
      const ev = oneEvent(hub, receipt, 'TransactionRelayed');
      assert.equal(ev.status, 1n);
      assert.ok(ev.charge > 0n);
      assert.ok(ev.charge <= (await hub.maxPossibleCharge(gasLimit, GAS_PRICE, FEE)));
      assert.equal(await hub.balanceOf(recipient.target), deposit - ev.charge);
      assert.equal(await hub.getNonce(q.from), 1n);
      if (fn === 'spin') assert.ok(receipt.gasUsed > gasLimit, 'the stipend was given in full');
    });
  }
});

test('empty and long call data', async () => {
  const { hub, recipient } = await world();
  // Empty call data: no function matches, the call fails, the selector is zero.
  const empty = await request({ encodedFunction: '0x' });
  const ev = oneEvent(hub, await relay(empty), 'TransactionRelayed');
  assert.equal(ev.selector, '0x00000000');
  assert.equal(ev.status, 1n);

  const message = 'm'.repeat(1000);
  const long = await request({ encodedFunction: recipient.interface.encodeFunctionData('say', [message]), gasLimit: 1000000n });
  const receipt = await relay(long);
  assert.equal(oneEvent(hub, receipt, 'TransactionRelayed').status, 0n);
  assert.equal(await recipient.lastMessage(), message);
  assert.equal(await recipient.lastSender(), long.from);
});

test('the charge never exceeds maxPossibleCharge, even for call data the hub\'s overhead does not cover', async () => {
  const { hub, recipient } = await world();
  // increment() ignores trailing call data; 6000 bytes of it cost the relay
  // about 100000 gas that requiredGas (which knows only the stipend) leaves out.
  const q = await request({ encodedFunction: recipient.interface.encodeFunctionData('increment') + 'ff'.repeat(6000), gasLimit: 60000n });
  const receipt = await relay(q, { gasLimit: 1000000n });
  const ev = oneEvent(hub, receipt, 'TransactionRelayed');
  assert.equal(ev.status, 0n);
  const maxCharge = await hub.maxPossibleCharge(q.gasLimit, q.gasPrice, q.transactionFee);
  assert.ok(receipt.gasUsed > (await hub.requiredGas(q.gasLimit)));
  assert.equal(ev.charge, maxCharge);
});

test('a relay that gives too little gas for the stipend makes relayCall revert', async () => {
  const { hub, relay: relayWallet } = await world();
  const q = await request({ gasLimit: 1000000n });
  const call = hub
    .connect(relayWallet)
    .relayCall.staticCall(q.from, q.to, q.encodedFunction, q.transactionFee, q.gasPrice, q.gasLimit, q.nonce, q.signature, q.approvalData, {
      gasLimit: 1100000n,
      gasPrice: GAS_PRICE,
    });
  await assertReverts(call, 'not enough gas for relayed call');
  assert.equal(await hub.getNonce(q.from), 0n);
});
