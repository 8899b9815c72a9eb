'use strict';
// Stake, registration, removal and unstaking of relays.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ethers } = require('ethers');
const { mined, advanceTime, unstakeRelay, RelayState } = require('../../server/src/base/testing/oracle/relay_client.js');
const { chain, fundedWallet, freshHub, registeredRelay, oneEvent, eventsOf, assertReverts } = require('../chain-fixture.js');

const ONE = ethers.parseEther('1');

test('stake: the first staker becomes the owner, later stakes from the owner add up', async () => {
  const { hub } = await freshHub();
  const owner = await fundedWallet();
  const relay = ethers.Wallet.createRandom().address;

  const empty = await hub.getRelay(relay);
  assert.deepEqual([...empty], [0n, 0n, 0n, ethers.ZeroAddress, RelayState.Unknown]);

  const r1 = await mined(hub.connect(owner).stake(relay, 100n, { value: ONE }));
  assert.deepEqual(oneEvent(hub, r1, 'Staked'), { relay, stake: ONE, unstakeDelay: 100n });
  const r2 = await mined(hub.connect(owner).stake(relay, 200n, { value: 1n }));
  assert.deepEqual(oneEvent(hub, r2, 'Staked'), { relay, stake: ONE + 1n, unstakeDelay: 200n });

  const got = await hub.getRelay(relay);
  assert.equal(got.totalStake, ONE + 1n);
  assert.equal(got.unstakeDelay, 200n);
  assert.equal(got.unstakeTime, 0n);
  assert.equal(got.owner, owner.address);
  assert.equal(got.state, RelayState.Staked);
  assert.equal(await chain().provider.getBalance(hub.target), ONE + 1n);
});

test('stake refusals', async (t) => {
  const { hub } = await freshHub();
  const owner = await fundedWallet();
  const other = await fundedWallet();
  const relay = await fundedWallet();
  await mined(hub.connect(owner).stake(relay.address, 100n, { value: ONE }));

  const cases = [
    ['another account adds to the stake', other, relay.address, 100n, ONE, 'not the relay\'s owner'],
    ['the owner lowers the delay', owner, relay.address, 99n, ONE, 'cannot be lowered'],
    ['no ether', owner, relay.address, 100n, 0n, 'stake is zero'],
    ['a relay stakes itself', relay, relay.address, 100n, ONE, 'cannot stake itself'],
    ['the zero address', owner, ethers.ZeroAddress, 100n, ONE, 'zero relay address'],
    ['a delay beyond ten years', owner, ethers.Wallet.createRandom().address, 3650n * 86400n + 1n, ONE, 'unstake delay too long'],
  ];
  for (const [what, from, target, delay, value, reason] of cases) {
    await t.test(what, () => assertReverts(hub.connect(from).stake(target, delay, { value }), reason));
  }
  assert.equal((await hub.getRelay(relay.address)).owner, owner.address);
});

test('registerRelay: from a staked relay, again and again, with its settings in RelayAdded', async () => {
  const { hub } = await freshHub();
  const owner = await fundedWallet();
  const relay = await fundedWallet();
  await assertReverts(hub.connect(relay).registerRelay(70n, 'http://x'), 'relay not staked');
  await mined(hub.connect(owner).stake(relay.address, 30n, { value: ONE }));

  // A URL of more than 32 bytes takes several words in the event data.
  const url = 'https://relay.example.org:8090/a/rather/long/path/for/the/relay';
  const r1 = await mined(hub.connect(relay).registerRelay(70n, url));
  assert.deepEqual(oneEvent(hub, r1, 'RelayAdded'), {
    relay: relay.address,
    owner: owner.address,
    transactionFee: 70n,
    stake: ONE,
    unstakeDelay: 30n,
    url,
  });
  assert.equal((await hub.getRelay(relay.address)).state, RelayState.Registered);

  const r2 = await mined(hub.connect(relay).registerRelay(12n, 'http://127.0.0.1:9000'));
  const again = oneEvent(hub, r2, 'RelayAdded');
  assert.equal(again.transactionFee, 12n);
  assert.equal(again.url, 'http://127.0.0.1:9000');

  // The relay looks its events up by the indexed relay topic.
  const logs = await hub.queryFilter(hub.filters.RelayAdded(relay.address), 0, 'latest');
  assert.deepEqual(logs.map((l) => l.args.transactionFee), [70n, 12n]);
  await assertReverts(hub.connect(relay).registerRelay(1001n, 'http://x'), 'fee too high');
});

test('removal by the owner, then unstaking after the delay', async () => {
  const { hub } = await freshHub();
  const { owner, relay, stake } = await registeredRelay(hub, { unstakeDelay: 30n });
  const { provider } = chain();

  await assertReverts(hub.connect(owner).unstake(relay.address), 'relay not removed');
  await assertReverts(hub.connect(relay).removeRelayByOwner(relay.address), 'not the relay\'s owner');

  const removed = await mined(hub.connect(owner).removeRelayByOwner(relay.address));
  const block = await provider.getBlock(removed.blockNumber);
  const { unstakeTime } = oneEvent(hub, removed, 'RelayRemoved');
  assert.equal(unstakeTime, BigInt(block.timestamp) + 30n);
  const r = await hub.getRelay(relay.address);
  assert.equal(r.state, RelayState.Removed);
  assert.equal(r.unstakeTime, unstakeTime);
  assert.equal(r.totalStake, stake);

  // Removed: no more registering, staking or removing.
  await assertReverts(hub.connect(relay).registerRelay(70n, 'http://x'), 'relay not staked, or removed');
  await assertReverts(hub.connect(owner).stake(relay.address, 30n, { value: 1n }), 'relay removed or penalized');
  await assertReverts(hub.connect(owner).removeRelayByOwner(relay.address), 'already removed');
  await assertReverts(hub.connect(owner).unstake(relay.address), 'unstake time not reached');

  await advanceTime(provider, 30);
  await assertReverts(hub.connect(relay).unstake(relay.address), 'not the relay\'s owner');
  const before = await provider.getBalance(owner.address);
  const unstaked = await unstakeRelay(hub, owner, relay.address, { advance: false });
  assert.deepEqual(oneEvent(hub, unstaked, 'Unstaked'), { relay: relay.address, stake });
  const gas = unstaked.gasUsed * unstaked.gasPrice;
  assert.equal(await provider.getBalance(owner.address), before + stake - gas);

  // The record is gone: the relay is unknown again, and once only.
  assert.deepEqual([...(await hub.getRelay(relay.address))], [0n, 0n, 0n, ethers.ZeroAddress, RelayState.Unknown]);
  await assertReverts(hub.connect(owner).unstake(relay.address), 'not the relay\'s owner');
  const logs = await hub.queryFilter(hub.filters.Unstaked(relay.address), 0, 'latest');
  assert.equal(logs.length, 1);
});

test('a staked relay that never registered can be removed and unstaked', async () => {
  const { hub } = await freshHub();
  const owner = await fundedWallet();
  const relay = ethers.Wallet.createRandom().address;
  await mined(hub.connect(owner).stake(relay, 0n, { value: 5n }));
  const removed = await mined(hub.connect(owner).removeRelayByOwner(relay));
  assert.equal(eventsOf(hub, removed, 'RelayRemoved').length, 1);
  // A delay of 0: unstaking is possible at once.
  const unstaked = await unstakeRelay(hub, owner, relay, { advance: false });
  assert.equal(oneEvent(hub, unstaked, 'Unstaked').stake, 5n);
});
