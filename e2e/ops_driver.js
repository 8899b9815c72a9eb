'use strict';
// Drives the owner's side and raw HTTP for the admin and several-relay
// scenarios. Reads one JSON command on standard input and prints one JSON
// result:
//
//   {op:"http", url, method, path, body?}         -> {status, headers, body}
//   {op:"stake", info, ownerKey, relay, fundWei}  -> {} once staked (and funded
//                                                    when fundWei is above 0)
//   {op:"fund", info, ownerKey, relay, wei}       -> {} once mined
//   {op:"remove", info, ownerKey, relay}          -> {} once mined
//   {op:"relay", info, url, senderKey}            -> {from, nonce, hash, receiptStatus}
//        one recipient.increment() relayed and mined (see relay() on the
//        price)
const path = require('path');
const { ethers } = require('ethers');
const client = require(path.join(__dirname, 'client', 'relay-client.js'));
const { http, runDriver } = require(path.join(__dirname, 'testing', 'driver.js'));

function owner(info, ownerKey) {
  const provider = client.connect(info.rpcUrl, info.chainId);
  return { provider, hub: client.hubAt(info.hub, provider), wallet: new ethers.Wallet(ownerKey, provider) };
}

async function stake({ info, ownerKey, relay, fundWei = '0' }) {
  const o = owner(info, ownerKey);
  await client.stakeRelay(o.hub, o.wallet, ethers.getAddress(relay), { stake: ethers.parseEther('1'), fund: BigInt(fundWei) });
  o.provider.destroy();
  return {};
}

async function fund({ info, ownerKey, relay, wei }) {
  const o = owner(info, ownerKey);
  await client.mined(o.wallet.sendTransaction({ to: ethers.getAddress(relay), value: BigInt(wei) }));
  o.provider.destroy();
  return {};
}

async function remove({ info, ownerKey, relay }) {
  const o = owner(info, ownerKey);
  await client.removeRelay(o.hub, o.wallet, ethers.getAddress(relay));
  o.provider.destroy();
  return {};
}

// The node's price suggestion follows the tips of recent blocks, so one
// relay's transactions raise what every relay on that node asks next: a
// request may be refused for a price that was enough a moment before. The
// request offers a fifth above the named price and is built again at the
// new price after such a refusal (at most ten times).
async function relay({ info, url, senderKey }) {
  const provider = client.connect(info.rpcUrl, info.chainId);
  const sender = new ethers.Wallet(senderKey, provider);
  const recipient = client.recipientAt(info.recipient, provider);
  for (let attempt = 1; ; attempt++) {
    const addr = await client.getAddr(url);
    const relayAddress = ethers.getAddress(addr.RelayServerAddress);
    const request = await client.buildRelayRequest({
      sender, hub: info.hub, relay: relayAddress, to: info.recipient,
      encodedFunction: recipient.interface.encodeFunctionData('increment'),
      transactionFee: 70n, gasPrice: (BigInt(addr.MinGasPrice) * 12n) / 10n, gasLimit: 100000n,
    });
    const reply = await client.postRelay(url, request.json);
    if (reply && typeof reply === 'object' && reply.error === 'Unacceptable gasPrice' && attempt < 10) continue;
    if (reply && typeof reply === 'object' && 'error' in reply) throw new Error(`relay refused: ${reply.error}`);
    const tx = client.checkSignedTransaction(reply, { expectedFrom: relayAddress });
    const receipt = await client.waitMined(provider, reply.hash);
    provider.destroy();
    return { from: tx.from, nonce: reply.nonce, hash: reply.hash, receiptStatus: receipt.status, attempts: attempt };
  }
}

const OPS = { http, stake, fund, remove, relay };

runDriver(OPS);
