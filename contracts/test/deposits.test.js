'use strict';
// depositFor, balanceOf and withdraw.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ethers } = require('ethers');
const { mined } = require('../../server/src/base/testing/oracle/relay_client.js');
const { chain, fundedWallet, freshHub, oneEvent, assertReverts } = require('../chain-fixture.js');

test('deposits from several accounts add up for their target', async () => {
  const { hub } = await freshHub();
  const a = await fundedWallet();
  const b = await fundedWallet();
  const target = ethers.Wallet.createRandom().address;
  assert.equal(await hub.balanceOf(target), 0n);

  const r1 = await mined(hub.connect(a).depositFor(target, { value: 5n }));
  assert.deepEqual(oneEvent(hub, r1, 'Deposited'), { recipient: target, from: a.address, amount: 5n });
  const r2 = await mined(hub.connect(b).depositFor(target, { value: ethers.parseEther('2') }));
  assert.deepEqual(oneEvent(hub, r2, 'Deposited'), { recipient: target, from: b.address, amount: ethers.parseEther('2') });
  assert.equal(await hub.balanceOf(target), ethers.parseEther('2') + 5n);
  assert.equal(await hub.balanceOf(a.address), 0n);

  await assertReverts(hub.connect(a).depositFor(target, { value: 0n }), 'deposit is zero');
  await assertReverts(hub.connect(a).depositFor(ethers.ZeroAddress, { value: 1n }), 'zero target');
});

test('withdraw pays out of the sender\'s own balance only', async () => {
  const { hub } = await freshHub();
  const holder = await fundedWallet();
  const other = await fundedWallet();
  const { provider } = chain();
  await mined(hub.connect(other).depositFor(holder.address, { value: 1000n }));

  await assertReverts(hub.connect(other).withdraw(1n), 'insufficient balance');
  await assertReverts(hub.connect(holder).withdraw(1001n), 'insufficient balance');

  const before = await provider.getBalance(holder.address);
  const r = await mined(hub.connect(holder).withdraw(400n));
  assert.deepEqual(oneEvent(hub, r, 'Withdrawn'), { dest: holder.address, amount: 400n });
  assert.equal(await provider.getBalance(holder.address), before + 400n - r.gasUsed * r.gasPrice);
  assert.equal(await hub.balanceOf(holder.address), 600n);

  await mined(hub.connect(holder).withdraw(600n));
  assert.equal(await hub.balanceOf(holder.address), 0n);
  assert.equal(await provider.getBalance(hub.target), 0n);
});
