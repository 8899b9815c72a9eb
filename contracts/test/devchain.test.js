'use strict';
// scripts/devchain itself, on state directories of its own (it starts its
// own nodes, apart from the fixture's).
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile, spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { promisify } = require('util');
const { ethers } = require('ethers');
const client = require('../../server/src/base/testing/oracle/relay_client.js');

const SCRIPT = path.join(__dirname, '..', '..', 'scripts', 'devchain');
const CLIENT = path.join(__dirname, '..', '..', 'e2e', 'client', 'relay-client.js');
const run = (...args) => promisify(execFile)(process.execPath, [SCRIPT, ...args], { timeout: 60000 });
const alive = (pid) => {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/ [ZX] /.test(stat.slice(stat.lastIndexOf(')')));
  } catch (_) {
    return false;
  }
};

/// A new state directory, given the fixture's compiler output (when there is
/// one) so that each start need not compile again.
function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devchain-test-'));
  const info = process.env.QUENVAR_DEVCHAIN_INFO;
  const artifacts = info && path.join(path.dirname(info), 'artifacts.json');
  if (artifacts && fs.existsSync(artifacts)) fs.copyFileSync(artifacts, path.join(dir, 'artifacts.json'));
  return dir;
}

test('start writes a usable info.json and the relay flags; stop leaves nothing running', async () => {
  const dir = tempDir();
  try {
    const { stdout } = await run('start', dir, '--block-time', '0.2');
    const info = JSON.parse(fs.readFileSync(path.join(dir, 'info.json'), 'utf8'));
    for (const key of ['rpcUrl', 'wsUrl', 'chainId', 'hub', 'recipient', 'pid', 'accounts', 'deployer', 'relayOwner', 'sender']) {
      assert.ok(key in info, key);
    }
    assert.match(info.rpcUrl, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(info.wsUrl, info.rpcUrl.replace('http', 'ws'));
    assert.equal(info.chainId, 1337);
    assert.equal(info.blockTime, 0.2);
    const flags = fs.readFileSync(path.join(dir, 'relay-flags'), 'utf8').trim();
    assert.equal(flags, `-EthereumNodeUrl ${info.rpcUrl} -RelayHubAddress ${info.hub}`);
    assert.ok(stdout.includes(flags));

    // The accounts are the node's own, with their keys and roles.
    assert.equal(info.accounts.length, 20);
    assert.deepEqual(info.accounts.slice(0, 3).map((a) => a.role), ['deployer', 'relayOwner', 'sender']);
    for (const a of info.accounts) assert.equal(new ethers.Wallet(a.privateKey).address, a.address);
    assert.equal(info.relayOwner.address, info.accounts[1].address);

    const provider = client.connect(info.rpcUrl, info.chainId);
    assert.equal(await provider.send('net_version', []), '1337');
    const hub = client.hubAt(info.hub, provider);
    assert.equal(await hub.balanceOf(info.recipient), BigInt(info.recipientDeposit));
    assert.equal(await client.recipientAt(info.recipient, provider).hub(), info.hub);

    // Staking a relay for the daemon, and the client's removal and unstaking.
    const relay = ethers.Wallet.createRandom().address;
    await run('stake', dir, relay, '--stake', '1000', '--delay', '60', '--fund', '2000');
    const staked = await hub.getRelay(relay);
    assert.deepEqual([staked.totalStake, staked.unstakeDelay, staked.owner], [1000n, 60n, info.relayOwner.address]);
    assert.equal(await provider.getBalance(relay), 2000n);
    const cli = (...args) => promisify(execFile)(process.execPath, [CLIENT, ...args, '--info', path.join(dir, 'info.json')]);
    await cli('remove', '--relay', relay);
    assert.equal((await hub.getRelay(relay)).state, client.RelayState.Removed);
    await cli('unstake', '--relay', relay); // moves the node's clock past the delay
    assert.equal((await hub.getRelay(relay)).totalStake, 0n);
    provider.destroy();

    const { stdout: env } = await run('env', dir);
    assert.ok(env.includes(`export QUENVAR_HUB='${info.hub}'`));
    await run('status', dir);

    await run('stop', dir);
    assert.equal(alive(info.pid), false);
    assert.equal(fs.existsSync(path.join(dir, 'info.json')), false);
    await assert.rejects(run('status', dir));
    // Stopping again is fine.
    await run('stop', dir);
  } finally {
    await run('stop', dir).catch(() => {});
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a node left over by a killed run is replaced, a foreign pid is left alone', async () => {
  const dir = tempDir();
  const bystander = spawn('sleep', ['60'], { stdio: 'ignore' });
  try {
    await run('start', dir);
    const first = JSON.parse(fs.readFileSync(path.join(dir, 'info.json'), 'utf8'));
    // As if the run that started it had been killed: the node still runs.
    await run('start', dir);
    const second = JSON.parse(fs.readFileSync(path.join(dir, 'info.json'), 'utf8'));
    assert.notEqual(second.pid, first.pid);
    assert.equal(alive(first.pid), false);
    assert.equal(alive(second.pid), true);

    // A node that died on its own leaves a stale pid file; when that pid
    // now belongs to another process, nothing is signalled.
    process.kill(second.pid, 'SIGKILL');
    while (alive(second.pid)) await new Promise((r) => setTimeout(r, 20));
    fs.writeFileSync(path.join(dir, 'anvil.pid'), `${bystander.pid}\n`);
    await run('start', dir);
    assert.equal(alive(bystander.pid), true);
    const third = JSON.parse(fs.readFileSync(path.join(dir, 'info.json'), 'utf8'));
    assert.equal(alive(third.pid), true);
  } finally {
    await run('stop', dir).catch(() => {});
    bystander.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('two chains started at once get ports of their own', async () => {
  const dirs = [tempDir(), tempDir()];
  try {
    await Promise.all(dirs.map((d) => run('start', d)));
    const infos = dirs.map((d) => JSON.parse(fs.readFileSync(path.join(d, 'info.json'), 'utf8')));
    assert.notEqual(infos[0].port, infos[1].port);
    for (const info of infos) {
      const provider = client.connect(info.rpcUrl, info.chainId);
      assert.ok((await provider.getCode(info.hub)).length > 2);
      provider.destroy();
    }
  } finally {
    await Promise.all(dirs.map((d) => run('stop', d).catch(() => {})));
    for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
  }
});

test('bad command lines are refused with the usage text', async (t) => {
  for (const args of [[], ['start'], ['frobnicate', '/tmp/x'], ['stake', '/tmp/x']]) {
    await t.test(args.join(' ') || '(none)', async () => {
      await assert.rejects(run(...args), (e) => e.code === 2 && /usage: scripts\/devchain/.test(e.stderr));
    });
  }
  const dir = tempDir();
  try {
    await assert.rejects(run('start', dir, '--block-time', '0'), (e) => e.code === 1 && /--block-time/.test(e.stderr));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
