// Independent answers for the engine's tests, from ethers and the JS relay
// client (base/testing/oracle/relay_client.js):
// - "requests": relay requests built and signed as a real client signs them,
//   one per fresh random sender;
// - "parse": raw signed transactions, read back with their sender, chain id,
//   fields and (for calls to the hub) the function and its arguments.
const path = require('path');
const { ethers } = require('ethers');
const client = require(path.join(__dirname, '..', '..', '..', 'base', 'testing', 'oracle', 'relay_client.js'));

const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const hub = new ethers.Interface(client.HUB_ABI);

function plain(v) {
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'string') return v.startsWith('0x') ? v.toLowerCase() : v;
  return String(v);
}

async function requests(q) {
  const recipient = client.recipientAt(q.to);
  const encodedFunction = q.encodedFunction ?? recipient.interface.encodeFunctionData(q.function ?? 'increment');
  const out = [];
  for (let i = 0; i < q.count; i++) {
    const sender = new ethers.Wallet(ethers.hexlify(ethers.randomBytes(32)));
    const r = await client.buildRelayRequest({
      sender,
      hub: q.hub,
      relay: q.relay,
      to: q.to,
      encodedFunction,
      transactionFee: BigInt(q.fee),
      gasPrice: BigInt(q.gasPrice),
      gasLimit: BigInt(q.gasLimit),
      nonce: BigInt(q.nonce ?? 0),
      relayMaxNonce: BigInt(q.relayMaxNonce),
      approvalData: q.approvalData ?? '0x',
      chainId: BigInt(q.chainId),
    });
    out.push({
      from: r.from.toLowerCase(),
      encodedFunction: r.encodedFunction,
      signature: r.signature.toLowerCase(),
      approvalData: r.approvalData,
    });
  }
  return out;
}

function parse(raw) {
  const tx = ethers.Transaction.from(raw);
  const out = {
    from: tx.from.toLowerCase(),
    to: tx.to === null ? null : tx.to.toLowerCase(),
    nonce: String(tx.nonce),
    gasPrice: tx.gasPrice.toString(),
    gasLimit: tx.gasLimit.toString(),
    value: tx.value.toString(),
    chainId: tx.chainId.toString(),
    v: String(tx.signature.networkV ?? BigInt(tx.signature.v)),
    hash: tx.hash,
  };
  const call = tx.data === '0x' ? null : hub.parseTransaction({ data: tx.data, value: tx.value });
  if (call) {
    out.function = call.name;
    out.args = call.args.toArray().map(plain);
  }
  return out;
}

(async () => {
  const result = {};
  if (input.requests) result.requests = await requests(input.requests);
  if (input.parse) result.parsed = input.parse.map(parse);
  process.stdout.write(JSON.stringify(result));
})().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
