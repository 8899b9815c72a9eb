'use strict';
// Shared pieces of the JavaScript tests that run against the development
// chain (contracts/test, e2e/client/test). Every test makes its own funded
// accounts and deploys its own hub, so test files may run at the same time
// on one node without sharing nonces or state.
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { ethers } = require('ethers');
const client = require('../server/src/base/testing/oracle/relay_client.js');
const { deployContracts } = require('./deploy.js');

function infoFile() {
  return process.env.QUENVAR_DEVCHAIN_INFO || path.join(__dirname, '..', 'build', 'devchain', 'info.json');
}

let cached = null;

/// { info, provider } of the running development chain.
function chain() {
  if (cached) return cached;
  const file = infoFile();
  if (!fs.existsSync(file)) {
    throw new Error(`no development chain: ${file} is missing (scripts/devchain start <dir>, then set QUENVAR_DEVCHAIN_INFO)`);
  }
  const info = client.readInfo(file);
  cached = { info, provider: client.connect(info.rpcUrl, info.chainId) };
  return cached;
}

/// A new random account holding `ether` (set directly on the node, so no
/// funding transaction competes for another account's nonce).
async function fundedWallet(ether = '100') {
  const { provider } = chain();
  const wallet = ethers.Wallet.createRandom().connect(provider);
  await provider.send('anvil_setBalance', [wallet.address, ethers.toQuantity(ethers.parseEther(ether))]);
  return wallet;
}

/// A freshly deployed hub and sample recipient, with the deploying account.
async function freshHub() {
  const deployer = await fundedWallet('1000');
  const deployed = await deployContracts(deployer, { cacheFile: chain().info.artifacts });
  return { deployer, ...deployed };
}

/// One more sample recipient bound to `hub`, deployed by `signer`.
async function deployRecipient(hub, signer) {
  const { compileContracts } = require('./compile.js');
  const { SampleRecipient } = compileContracts({ cacheFile: chain().info.artifacts }).contracts;
  const factory = new ethers.ContractFactory(SampleRecipient.abi, SampleRecipient.bytecode, signer);
  const deployed = await factory.deploy(hub.target);
  await deployed.waitForDeployment();
  return client.recipientAt(await deployed.getAddress(), signer);
}

/// A relay account staked by a new owner and registered on `hub`.
async function registeredRelay(hub, { fee = 70n, stake = ethers.parseEther('1'), unstakeDelay = 30n, url = 'http://127.0.0.1:8090' } = {}) {
  const owner = await fundedWallet();
  const relay = await fundedWallet();
  await client.mined(hub.connect(owner).stake(relay.address, unstakeDelay, { value: stake }));
  await client.mined(hub.connect(relay).registerRelay(fee, url));
  return { owner, relay, fee, stake, unstakeDelay, url };
}

/// The decoded events of `name` emitted by `contract` in `receipt`.
function eventsOf(contract, receipt, name) {
  const address = contract.target.toLowerCase();
  return receipt.logs
    .filter((l) => l.address.toLowerCase() === address)
    .map((l) => contract.interface.parseLog(l))
    .filter((e) => e && e.name === name);
}

/// The one event of `name` in `receipt`, its arguments as a plain object.
function oneEvent(contract, receipt, name) {
  const events = eventsOf(contract, receipt, name);
  assert.equal(events.length, 1, `expected one ${name} event, got ${events.length}`);
  return events[0].args.toObject();
}

/// Asserts that `promise` (a contract call or transaction) reverts with a
/// reason containing `reason`.
async function assertReverts(promise, reason) {
  await assert.rejects(promise, (e) => {
    const text = `${e.reason ?? ''} ${e.shortMessage ?? ''} ${e.message ?? ''}`;
    assert.ok(text.includes(reason), `expected a revert with "${reason}", got: ${e.shortMessage || e.message}`);
    return true;
  });
}

module.exports = { chain, fundedWallet, freshHub, deployRecipient, registeredRelay, eventsOf, oneEvent, assertReverts };
