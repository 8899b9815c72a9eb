// Independent answers for the base types: EIP-55 checksums and Keccak-256.
const { ethers } = require('ethers');
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const out = {
  checksums: input.addresses.map((a) => ethers.getAddress(a)),
  keccak: input.hexData.map((d) => ethers.keccak256(d)),
  keyAddresses: input.privateKeys.map((k) => new ethers.Wallet(k).address),
};
process.stdout.write(JSON.stringify(out));
