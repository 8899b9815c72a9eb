'use strict';
// The relay client: its JSON with exact big integers, the request body, the
// check of a signed transaction reply, and one whole round through a small
// stand-in relay (HTTP in front of the real hub on the development chain).
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('http');
const { ethers } = require('ethers');
const client = require('../relay-client.js');
const { chain, fundedWallet, freshHub, registeredRelay, oneEvent } = require('../../../contracts/chain-fixture.js');

test('toJson writes big integers as bare JSON integers', () => {
  const max = 2n ** 256n - 1n;
  assert.equal(
    client.toJson({ a: max, b: -5n, c: 7, d: 'q"\\\n', e: [true, null, 0n], f: undefined }),
    `{"a":${max},"b":-5,"c":7,"d":"q\\"\\\\\\n","e":[true,null,0]}`,
  );
  assert.throws(() => client.toJson({ x: 2 ** 53 }), /not a safe integer/);
  assert.throws(() => client.toJson({ x: 1.5 }), /not a safe integer/);
  assert.throws(() => client.toJson(new Map()), /cannot write/);
  assert.throws(() => client.toJson({ b: new Uint8Array(2) }), /cannot write/);
});

test('parseJson keeps integers exact and refuses what is not JSON', () => {
  assert.deepEqual(client.parseJson(' {"a": 123456789012345678901234567890, "b": [-1, 2.5, 1e3, "x\\u0041"], "c": null} '), {
    a: 123456789012345678901234567890n,
    b: [-1n, 2.5, 1000, 'xA'],
    c: null,
  });
  for (const bad of ['{"a":1,}', "{'a':1}", '[1] 2', '01', '{"a" 1}', '"\u0001"', '', '-']) {
    assert.throws(() => client.parseJson(bad), SyntaxError, JSON.stringify(bad));
  }
});

test('a request body has the relay\'s keys, Base64 bytes and bare numbers', () => {
  const body = client.relayRequestJson({
    encodedFunction: '0xD09DE08A',
    approvalData: '0x',
    signature: '0x' + 'ab'.repeat(65),
    from: '0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC',
    to: '0xe7f1725E7734CE288F8367e1Bb143E90bb3F0512',
    gasPrice: 123456789012345678901234567890n,
    gasLimit: 100000n,
    nonce: 0n,
    relayMaxNonce: 3n,
    transactionFee: 70n,
    hub: '0x5FbDB2315678afecb367f032d93F642f64180aa3',
  });
  assert.equal(
    body,
    '{"EncodedFunction":"0xd09de08a","ApprovalData":"","Signature":"' +
      Buffer.alloc(65, 0xab).toString('base64') +
      '","From":"0x3c44cdddb6a900fa2b585dd299e03d12fa4293bc","To":"0xe7f1725e7734ce288f8367e1bb143e90bb3f0512",' +
      '"GasPrice":123456789012345678901234567890,"GasLimit":100000,"RecipientNonce":0,"RelayMaxNonce":3,"RelayFee":70,' +
      '"RelayHubAddress":"0x5fbdb2315678afecb367f032d93f642f64180aa3"}',
  );
  // 65 bytes take the "=" fill of standard Base64.
  assert.ok(client.parseJson(body).Signature.endsWith('='));
});

// ---- the signed transaction reply ---------------------------------------------

/// The "/relay" reply form of a transaction that the node knows.
async function replyOf(hash) {
  const t = await chain().provider.send('eth_getTransactionByHash', [hash]);
  const reply = {};
  for (const k of ['nonce', 'gasPrice', 'gas', 'to', 'value', 'input', 'v', 'r', 's', 'hash']) reply[k] = t[k];
  return reply;
}

/// Signs and sends a legacy transaction, pre-EIP-155 (`chainId` null) or
/// EIP-155, and returns its hash once mined.
async function sendLegacy(wallet, chainId, data = '0x') {
  const { provider } = chain();
  const tx = ethers.Transaction.from({
    type: 0,
    nonce: await provider.getTransactionCount(wallet.address, 'pending'),
    gasPrice: BigInt(await provider.send('eth_gasPrice', [])),
    gasLimit: 100000n,
    to: ethers.Wallet.createRandom().address,
    value: 0n,
    data,
    chainId: chainId ?? 0n,
  });
  tx.signature = wallet.signingKey.sign(tx.unsignedHash);
  const hash = await provider.send('eth_sendRawTransaction', [tx.serialized]);
  await client.waitMined(provider, hash);
  return hash;
}

test('checkSignedTransaction rebuilds, hashes and recovers both signing schemes', async (t) => {
  const wallet = await fundedWallet('1');
  const chainId = BigInt(chain().info.chainId);
  for (const [what, id] of [['pre-EIP-155', null], ['EIP-155', chainId]]) {
    await t.test(what, async () => {
      const hash = await sendLegacy(wallet, id, '0x00ff');
      const reply = await replyOf(hash);
      const got = client.checkSignedTransaction(reply, { expectedFrom: wallet.address });
      assert.equal(got.from, wallet.address);
      assert.equal(got.hash, hash);
      assert.equal(got.chainId, id);
      assert.equal(got.data, '0x00ff');
      assert.equal(ethers.Transaction.from(got.serialized).hash, hash);
      assert.throws(() => client.checkSignedTransaction(reply, { expectedFrom: ethers.ZeroAddress }), /signed by/);
    });
  }
});

test('checkSignedTransaction refuses a reply that is off in any way', async (t) => {
  const wallet = await fundedWallet('1');
  const reply = await replyOf(await sendLegacy(wallet, null, '0xabcd'));
  const bump = (q) => ethers.toQuantity(BigInt(q) + 1n);
  const reorder = (r) => {
    const { nonce, ...rest } = r;
    return { ...rest, nonce };
  };
  const cases = [
    ['nonce changed', { ...reply, nonce: bump(reply.nonce) }, /hash/],
    ['gas price changed', { ...reply, gasPrice: bump(reply.gasPrice) }, /hash/],
    ['gas changed', { ...reply, gas: bump(reply.gas) }, /hash/],
    ['value changed', { ...reply, value: '0x1' }, /hash/],
    ['input changed', { ...reply, input: '0xabce' }, /hash/],
    ['to changed', { ...reply, to: '0x' + '11'.repeat(20) }, /hash/],
    ['a leading zero in a quantity', { ...reply, nonce: '0x0' + reply.nonce.slice(2) }, /not a quantity/],
    ['a quantity in upper case', { ...reply, r: reply.r.toUpperCase().replace('0X', '0x') }, /not a quantity/],
    ['a number instead of a quantity', { ...reply, gas: 21000 }, /not a quantity/],
    ['input in upper case', { ...reply, input: '0xABCD' }, /bad "input"/],
    ['an odd-length input', { ...reply, input: '0xabc' }, /bad "input"/],
    ['a checksummed to', { ...reply, to: ethers.getAddress(reply.to) }, /bad "to"/],
    ['a short hash', { ...reply, hash: reply.hash.slice(0, 64) }, /bad "hash"/],
    ['v of neither scheme', { ...reply, v: '0x1' }, /bad v/],
    ['keys in another order', reorder(reply), /keys/],
    ['a key missing', (({ hash, ...rest }) => rest)(reply), /keys/],
    ['an error reply', { error: 'Unacceptable fee' }, /relay refused: Unacceptable fee/],
  ];
  for (const [what, r, pattern] of cases) {
    await t.test(what, () => assert.throws(() => client.checkSignedTransaction(r), pattern));
  }
});

// ---- a whole round through a stand-in relay ------------------------------------

/// A minimal relay: "/getaddr" and "/relay" over the real hub, signing its
/// relayCall transactions under the pre-EIP-155 scheme. It stands in for the
/// daemon so that the client's side of the protocol can be shown whole.
function standInRelay({ relayWallet, hub, gasPrice }) {
  const { provider } = chain();
  const bytes = (b64) => (b64 === null ? '0x' : ethers.hexlify(Buffer.from(b64, 'base64')));
  const seen = [];
  const server = http.createServer(async (req, res) => {
    const reply = (body) => res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' }).end(body);
    try {
      if (req.url === '/getaddr') {
        return reply(client.toJson({ RelayServerAddress: relayWallet.address.toLowerCase(), MinGasPrice: gasPrice, Ready: true, Version: '0.4.0' }));
      }
      let text = '';
      for await (const chunk of req) text += chunk;
      seen.push(text);
      const r = client.parseJson(text);
      const args = [r.From, r.To, '0x' + r.EncodedFunction.slice(2), r.RelayFee, r.GasPrice, r.GasLimit, r.RecipientNonce, bytes(r.Signature), bytes(r.ApprovalData)];
      const [status] = await hub.canRelay(relayWallet.address, ...args);
      if (status !== 0n) return reply(client.toJson({ error: `canRelay() view function returned error code=${status}.` }));
      const fields = {
        nonce: BigInt(await provider.getTransactionCount(relayWallet.address, 'pending')),
        gasPrice: r.GasPrice,
        gas: await hub.requiredGas(r.GasLimit),
        to: hub.target.toLowerCase(),
        value: 0n,
        input: hub.interface.encodeFunctionData('relayCall', args),
      };
      const n = (x) => ethers.toBeArray(x);
      const unsigned = [n(fields.nonce), n(fields.gasPrice), n(fields.gas), fields.to, n(fields.value), fields.input];
      const sig = relayWallet.signingKey.sign(ethers.keccak256(ethers.encodeRlp(unsigned)));
      const raw = ethers.encodeRlp([...unsigned, n(sig.v), n(sig.r), n(sig.s)]);
      const hash = await provider.send('eth_sendRawTransaction', [raw]);
      const q = ethers.toQuantity;
      reply(
        client.toJson({
          nonce: q(fields.nonce),
          gasPrice: q(fields.gasPrice),
          gas: q(fields.gas),
          to: fields.to,
          value: q(0n),
          input: fields.input,
          v: q(sig.v),
          r: q(sig.r),
          s: q(sig.s),
          hash,
        }),
      );
    } catch (e) {
      reply(client.toJson({ error: e.message }));
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${server.address().port}`, server, seen }));
  });
}

test('a relayed call from request to mined transaction', async () => {
  const { provider } = chain();
  const { hub, recipient, deployer } = await freshHub();
  const { relay: relayWallet, owner } = await registeredRelay(hub, { fee: 70n });
  await client.depositFor(hub, deployer, recipient.target, ethers.parseEther('1'));
  const sender = await fundedWallet('0'); // needs no ether at all
  const gasPrice = 2n * 10n ** 9n;
  const relay = await standInRelay({ relayWallet, hub, gasPrice });
  try {
    const addr = await client.getAddr(relay.url);
    assert.deepEqual(addr, { RelayServerAddress: relayWallet.address.toLowerCase(), MinGasPrice: gasPrice, Ready: true, Version: '0.4.0' });

    const options = {
      sender,
      hub: hub.target,
      to: recipient.target,
      encodedFunction: recipient.interface.encodeFunctionData('increment'),
      transactionFee: 70n,
      gasLimit: 100000n,
    };
    const relayNonce = BigInt(await provider.getTransactionCount(relayWallet.address, 'pending'));
    const { tx, request } = await client.relayTransaction(relay.url, options);
    assert.equal(tx.from, relayWallet.address);
    assert.equal(tx.chainId, null); // the relay signs pre-EIP-155
    assert.equal(tx.gasPrice, gasPrice);
    assert.equal(tx.gasLimit, await hub.requiredGas(100000n));
    assert.equal(tx.nonce, relayNonce);
    assert.equal(request.relayMaxNonce, relayNonce + 3n); // a slack of 3 by default
    assert.equal(relay.seen[0], request.json);

    const receipt = await client.waitMined(provider, tx.hash);
    assert.equal(receipt.status, 1);
    const ev = oneEvent(hub, receipt, 'TransactionRelayed');
    assert.equal(ev.status, 0n);
    assert.equal(await hub.balanceOf(owner.address), ev.charge);
    assert.equal(await recipient.counter(), 1n);
    assert.equal(await recipient.lastSender(), sender.address);
    assert.equal(await provider.getBalance(sender.address), 0n);

    // The same request again: the hub refuses the used nonce, the client
    // reports the relay's error.
    await assert.rejects(client.postRequestBody(relay.url, request.json), /relay refused: canRelay\(\) view function returned error code=3/);
    // A second request takes the next nonce by itself.
    const second = await client.relayTransaction(relay.url, options);
    assert.equal(second.request.nonce, 1n);
    await client.waitMined(provider, second.tx.hash);
    assert.equal(await recipient.counter(), 2n);
  } finally {
    relay.server.close();
  }
});
