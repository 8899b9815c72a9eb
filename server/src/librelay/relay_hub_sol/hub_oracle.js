// Independent answers for the hub binding's tests, from ethers:
// - "parse": raw signed transactions, read back with their sender and the
//   hub function call they carry;
// - "logs": event field values, encoded into the topics and data of a log.
const { ethers } = require('ethers');
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const hub = new ethers.Interface(input.abi);

function plain(v) {
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'string') return v.startsWith('0x') ? v.toLowerCase() : v;
  return String(v);
}

const parsed = (input.parse || []).map((raw) => {
  const tx = ethers.Transaction.from(raw);
  const call = hub.parseTransaction({ data: tx.data, value: tx.value });
  return {
    from: tx.from.toLowerCase(),
    to: tx.to.toLowerCase(),
    nonce: String(tx.nonce),
    gasPrice: tx.gasPrice.toString(),
    gasLimit: tx.gasLimit.toString(),
    value: tx.value.toString(),
    chainId: tx.chainId.toString(),
    v: String(tx.signature.v),
    function: call.name,
    args: call.args.toArray().map(plain),
  };
});

const logs = (input.logs || []).map((l) => {
  const out = hub.encodeEventLog(l.event, l.values);
  return { topics: out.topics, data: out.data };
});

process.stdout.write(JSON.stringify({ parsed, logs }));
