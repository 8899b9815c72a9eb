'use strict';
// Relay requests built and serialised by the JavaScript test client
// (base/testing/oracle/relay_client.js), each with the fields it means, for the
// decoder's cross-check. Reads {} on standard input; prints
// [{ "name", "body", "want": { field: text } }] with bytes in hexadecimal,
// addresses in lowercase hexadecimal and integers in decimal.
const path = require('path');
const { ethers } = require('ethers');
const client = require(path.join(__dirname, '..', '..', '..', '..', 'base', 'testing', 'oracle', 'relay_client.js'));

const KEYS = ['EncodedFunction', 'ApprovalData', 'Signature', 'From', 'To', 'GasPrice', 'GasLimit',
  'RecipientNonce', 'RelayMaxNonce', 'RelayFee', 'RelayHubAddress'];

function want(f) {
  return {
    EncodedFunction: ethers.hexlify(f.encodedFunction),
    ApprovalData: ethers.hexlify(f.approvalData),
    Signature: ethers.hexlify(f.signature),
    From: f.from.toLowerCase(),
    To: f.to.toLowerCase(),
    GasPrice: f.gasPrice.toString(),
    GasLimit: f.gasLimit.toString(),
    RecipientNonce: f.nonce.toString(),
    RelayMaxNonce: f.relayMaxNonce.toString(),
    RelayFee: f.transactionFee.toString(),
    RelayHubAddress: f.hub.toLowerCase(),
  };
}

// The body with every key renamed by `rename` (values unchanged, read back
// through the client's own exact JSON reader and writer).
function renameKeys(body, rename) {
  const o = client.parseJson(body);
  const out = {};
  for (const k of KEYS) out[rename(k)] = o[k];
  return client.toJson(out);
}

// Base64 broken into lines of `width` characters with the given line end.
const wrap = (b64, width, eol) => b64.match(new RegExp(`.{1,${width}}`, 'g'))?.join(eol) ?? '';

async function main() {
  const sender = new ethers.Wallet(ethers.id('wire cross-check sender'));
  const base = {
    chainId: 1337n,
    hub: ethers.getAddress('0x' + 'c0ffee'.padEnd(40, '1')),
    relay: ethers.getAddress('0x' + 'be'.repeat(20)),
    from: sender.address,
    to: ethers.getAddress('0x' + '0a'.repeat(20)),
    encodedFunction: '0xd09de08a',
    transactionFee: 70n,
    gasPrice: 20_000_000_000n,
    gasLimit: 100_000n,
    nonce: 0n,
    relayMaxNonce: 3n,
    approvalData: '0x',
  };
  const variants = [
    ['plain', {}],
    ['beyond 64 bits', {
      gasPrice: 2n ** 64n, gasLimit: 2n ** 200n + 12345n, nonce: 10n ** 40n,
      relayMaxNonce: 2n ** 255n, transactionFee: 18446744073709551617n }],
    ['negative', { gasPrice: -1n, gasLimit: -(2n ** 70n), nonce: -0n, relayMaxNonce: -9223372036854775809n,
      transactionFee: -70n }],
    ['long approval data', { approvalData: ethers.hexlify(ethers.toUtf8Bytes('approved '.repeat(20))),
      encodedFunction: '0x' + 'ab'.repeat(300) }],
    ['empty call', { encodedFunction: '0x' }],
  ];
  const out = [];
  for (const [name, change] of variants) {
    const fields = { ...base, ...change };
    // The hub's scheme signs only values that fit 256 bits unsigned; a
    // request beyond them carries 65 random bytes instead.
    const signable = [fields.gasPrice, fields.gasLimit, fields.nonce, fields.transactionFee].every((v) => v >= 0n);
    fields.signature = signable ? await client.signRequest(sender, fields) : ethers.hexlify(ethers.randomBytes(65));
    const body = client.relayRequestJson(fields);
    out.push({ name, body, want: want(fields) });
  }
  const f = { ...base, approvalData: ethers.hexlify(ethers.randomBytes(200)) };
  f.signature = await client.signRequest(sender, f);
  const body = client.relayRequestJson(f);
  out.push({ name: 'lower-case keys', body: renameKeys(body, (k) => k.toLowerCase()), want: want(f) });
  out.push({ name: 'upper-case keys', body: renameKeys(body, (k) => k.toUpperCase()), want: want(f) });
  out.push({
    name: 'alternating case keys',
    body: renameKeys(body, (k) => [...k].map((c, i) => (i % 2 ? c.toUpperCase() : c.toLowerCase())).join('')),
    want: want(f),
  });
  for (const [name, width, eol] of [['Base64 in MIME lines', 76, '\r\n'], ['Base64 in LF lines', 64, '\n'],
    ['Base64 broken every character', 1, '\r\n']]) {
    const o = client.parseJson(body);
    o.ApprovalData = wrap(o.ApprovalData, width, eol) + eol;
    o.Signature = wrap(o.Signature, width, eol);
    out.push({ name, body: client.toJson(o), want: want(f) });
  }
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
