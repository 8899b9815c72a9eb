'use strict';
// The node takes both signing schemes the relay uses: pre-EIP-155 (the hub
// binding's transactions, v 27/28, no chain id) and EIP-155 with the chain id
// that net_version reports (the engine's own transactions).
const test = require('node:test');
const assert = require('node:assert/strict');
const { ethers } = require('ethers');
const { chain, fundedWallet } = require('../chain-fixture.js');

const n = (x) => ethers.toBeArray(x);

/// Signs a legacy transaction by hand: keccak256 of the unsigned RLP
/// (with chain id, 0, 0 under EIP-155), v = 27/28 or chainId * 2 + 35/36.
function signLegacy(wallet, { nonce, gasPrice, gasLimit, to, value, data }, chainId) {
  const fields = [n(nonce), n(gasPrice), n(gasLimit), to, n(value), data];
  const unsigned = chainId === null ? fields : [...fields, n(chainId), '0x', '0x'];
  const sig = wallet.signingKey.sign(ethers.keccak256(ethers.encodeRlp(unsigned)));
  const v = chainId === null ? BigInt(sig.v) : chainId * 2n + 35n + BigInt(sig.yParity);
  return { raw: ethers.encodeRlp([...fields, n(v), n(sig.r), n(sig.s)]), v };
}

test('pre-EIP-155 and EIP-155 legacy transactions are both accepted and mined', async (t) => {
  const { provider, info } = chain();
  const netVersion = await provider.send('net_version', []);
  const chainId = BigInt(netVersion);
  assert.equal(chainId, BigInt(await provider.send('eth_chainId', [])));
  assert.equal(chainId, BigInt(info.chainId));

  const wallet = await fundedWallet('10');
  const to = ethers.Wallet.createRandom().address;
  const gasPrice = BigInt(await provider.send('eth_gasPrice', []));
  const cases = [
    ['pre-EIP-155', null, 0n, 27n],
    ['EIP-155 with the chain id from net_version', chainId, 1n, chainId * 2n + 35n],
  ];
  for (const [what, id, nonce, vBase] of cases) {
    await t.test(what, async () => {
      const { raw, v } = signLegacy(wallet, { nonce, gasPrice, gasLimit: 21000n, to, value: 1000n + nonce, data: '0x' }, id);
      assert.ok(v === vBase || v === vBase + 1n);
      const hash = await provider.send('eth_sendRawTransaction', [raw]);
      assert.equal(hash, ethers.keccak256(raw));
      const receipt = await provider.waitForTransaction(hash, 1, 20000);
      assert.equal(receipt.status, 1);
      const mined = await provider.send('eth_getTransactionByHash', [hash]);
      assert.equal(ethers.getAddress(mined.from), wallet.address);
      assert.equal(BigInt(mined.v), v);
      assert.equal(mined.type, '0x0');
    });
  }
  assert.equal(await provider.getBalance(to), 1000n + 1001n);
});
