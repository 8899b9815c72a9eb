// Independent answers for legacy transactions: parses raw signed transactions
// and signs transactions under both schemes (pre-EIP-155 when chainId is null).
const { ethers } = require('ethers');
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));

function describe(tx) {
  return {
    serialized: tx.serialized,
    hash: tx.hash,
    unsignedHash: tx.unsignedHash,
    from: tx.from,
    nonce: String(tx.nonce),
    gasPrice: tx.gasPrice.toString(),
    gasLimit: tx.gasLimit.toString(),
    to: tx.to,
    value: tx.value.toString(),
    data: tx.data,
    chainId: tx.chainId.toString(),
    v: (tx.signature.networkV ?? BigInt(tx.signature.v)).toString(),
    r: BigInt(tx.signature.r).toString(),
    s: BigInt(tx.signature.s).toString(),
  };
}

const parsed = input.parse.map((raw) => {
  try {
    return describe(ethers.Transaction.from(raw));
  } catch (e) {
    return { error: String(e.message) };
  }
});

const signed = input.sign.map((t) => {
  const tx = new ethers.Transaction();
  tx.type = 0;
  tx.nonce = Number(t.nonce);
  tx.gasPrice = BigInt(t.gasPrice);
  tx.gasLimit = BigInt(t.gasLimit);
  tx.to = t.to;
  tx.value = BigInt(t.value);
  tx.data = t.data;
  // Without a chain id the unsigned hash covers the six fields only and the
  // signature keeps v 27/28: the pre-EIP-155 scheme.
  if (t.chainId !== null) tx.chainId = BigInt(t.chainId);
  tx.signature = new ethers.SigningKey(t.key).sign(tx.unsignedHash);
  return { raw: tx.serialized, hash: tx.hash, from: tx.from };
});

process.stdout.write(JSON.stringify({ parsed, signed }));
