// Makes fresh accounts with a balance on the development chain, so that
// tests running in parallel never share an account (and so never race on
// its nonce). Input: {"rpcUrl": "...", "count": N, "balanceWei": "..."}.
const { ethers } = require('ethers');

async function main() {
  const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
  const provider = new ethers.JsonRpcProvider(input.rpcUrl, undefined, { staticNetwork: true });
  const balance = ethers.toQuantity(BigInt(input.balanceWei || '100000000000000000000'));
  const out = [];
  for (let i = 0; i < (input.count || 1); i++) {
    const w = ethers.Wallet.createRandom();
    await provider.send('anvil_setBalance', [w.address, balance]);
    out.push({ address: w.address, privateKey: w.privateKey });
  }
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
