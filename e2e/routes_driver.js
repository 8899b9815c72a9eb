'use strict';
// Drives a running relay daemon's two routes through the JavaScript test
// client for the black-box route tests. Reads one JSON command on standard
// input and prints one JSON result:
//
//   {op:"http", url, method, path, body?}     -> {status, headers, body}
//   {op:"stake", info, ownerKey, relay}       -> {} once staked and funded
//   {op:"waitReady", url, timeoutMs}          -> the "/getaddr" answer once Ready
//   {op:"relay", info, url, senderKey, lowerCaseKeys?}
//        one recipient.increment() relayed and mined, the reply checked in
//        full: hash = Keccak of the RLP, signer = RelayServerAddress, v 27/28,
//        to = the hub, gas = the hub's requiredGas, a relayCall selector
//   {op:"refusals", info, url, senderKey}     -> {name: {got, want}} per refusal
//
// Big integers come back as decimal strings.
const path = require('path');
const { ethers } = require('ethers');
const client = require(path.join(__dirname, 'client', 'relay-client.js'));

const { sleep, plain, http, runDriver } = require(path.join(__dirname, 'testing', 'driver.js'));

function chain(info) {
  const provider = client.connect(info.rpcUrl, info.chainId);
  const hub = client.hubAt(info.hub, provider);
  const recipient = client.recipientAt(info.recipient, provider);
  return { provider, hub, recipient };
}

async function stake({ info, ownerKey, relay }) {
  const { provider, hub } = chain(info);
  const owner = new ethers.Wallet(ownerKey, provider);
  await client.stakeRelay(hub, owner, ethers.getAddress(relay), { stake: ethers.parseEther('1'), fund: ethers.parseEther('2') });
  provider.destroy();
  return {};
}

async function waitReady({ url, timeoutMs = 60000 }) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const a = await client.getAddr(url);
    if (a.Ready === true) return plain(a);
    if (Date.now() > end) throw new Error(`relay not ready after ${timeoutMs} ms: ${client.toJson(a)}`);
    await sleep(100);
  }
}

// The node suggests the price its recent blocks paid, so a relayed call
// just mined raises the relay's price at its next refresh (every 100 ms with
// ShortSleep): "/getaddr" is read once that refresh has surely happened.
async function settledAddr(url) {
  await sleep(500);
  return client.getAddr(url);
}

async function relay({ info, url, senderKey, lowerCaseKeys = false }) {
  const { provider, hub, recipient } = chain(info);
  const sender = new ethers.Wallet(senderKey, provider);
  const before = await recipient.counter();
  const addr = await settledAddr(url);
  const relayAddress = ethers.getAddress(addr.RelayServerAddress);
  const gasLimit = 100000n;
  const request = await client.buildRelayRequest({
    sender, hub: info.hub, relay: relayAddress, to: info.recipient,
    encodedFunction: recipient.interface.encodeFunctionData('increment'),
    // The relay refreshes its price all the time: offer twice the price it
    // named, so a rise in between does not refuse the request.
    transactionFee: 70n, gasPrice: addr.MinGasPrice * 2n, gasLimit,
  });
  let body = request.json;
  if (lowerCaseKeys) {
    const o = client.parseJson(body);
    body = client.toJson(Object.fromEntries(Object.entries(o).map(([k, v]) => [k.toLowerCase(), v])));
  }
  const reply = await client.postRelay(url, body);
  const tx = client.checkSignedTransaction(reply, { expectedFrom: relayAddress });
  const problems = [];
  if (tx.v !== 27n && tx.v !== 28n) problems.push(`v ${tx.v}`);
  if (tx.to !== info.hub.toLowerCase()) problems.push(`to ${tx.to}`);
  const requiredGas = await hub.requiredGas(gasLimit);
  if (tx.gasLimit !== requiredGas) problems.push(`gas ${tx.gasLimit} instead of ${requiredGas}`);
  if (tx.gasPrice !== request.gasPrice) problems.push(`gasPrice ${tx.gasPrice}`);
  if (tx.value !== 0n) problems.push(`value ${tx.value}`);
  if (!tx.data.startsWith(hub.interface.getFunction('relayCall').selector)) problems.push('not a relayCall');
  if (ethers.keccak256(tx.serialized) !== reply.hash) problems.push('hash');
  const receipt = await client.waitMined(provider, reply.hash);
  const after = await recipient.counter();
  const lastSender = await recipient.lastSender();
  provider.destroy();
  return plain({
    problems, keys: Object.keys(reply), reply, from: tx.from, relayAddress, requiredGas,
    receiptStatus: receipt.status, counterRaised: after > before, lastSender, sender: sender.address,
  });
}

async function refusals({ info, url, senderKey }) {
  const { provider, hub, recipient } = chain(info);
  const sender = new ethers.Wallet(senderKey, provider);
  const addr = await settledAddr(url);
  const relayAddress = ethers.getAddress(addr.RelayServerAddress);
  // Twice the price the relay named, as in relay() above.
  const price = addr.MinGasPrice * 2n;
  const base = {
    sender, hub: info.hub, relay: relayAddress, to: info.recipient,
    encodedFunction: recipient.interface.encodeFunctionData('increment'),
    transactionFee: 70n, gasPrice: price, gasLimit: 100000n,
    nonce: await hub.getNonce(sender.address),
  };
  const post = async (body) => {
    const r = await client.postRelay(url, body);
    return r && typeof r === 'object' && 'error' in r ? r.error : `no error: ${client.toJson(r)}`;
  };
  const out = {};
  const otherHub = ethers.getAddress('0x' + '12'.repeat(20));
  let r = await client.buildRelayRequest({ ...base, hub: otherHub });
  out.wrongHub = { got: await post(r.json),
    want: `Wrong hub address.\nRelay server's hub address: ${ethers.getAddress(info.hub)}, request's hub address: ${otherHub}\n` };
  out.nullBody = { got: await post('null'),
    want: `Wrong hub address.\nRelay server's hub address: ${ethers.getAddress(info.hub)}, request's hub address: ${ethers.ZeroAddress}\n` };
  r = await client.buildRelayRequest({ ...base, transactionFee: 69n });
  out.fee = { got: await post(r.json), want: 'Unacceptable fee' };
  r = await client.buildRelayRequest({ ...base, gasPrice: 1n });
  out.gasPrice = { got: await post(r.json), want: 'Unacceptable gasPrice' };
  r = await client.buildRelayRequest({ ...base, relayMaxNonce: -1n });
  out.relayMaxNonce = { got: await post(r.json), want: 'Unacceptable RelayMaxNonce' };
  // A wrong hub nonce: canRelay answers 3 and the message lists the request.
  r = await client.buildRelayRequest({ ...base, nonce: 1000n });
  const params = (q, encodedFunction) =>
    `EncodedFunction:${encodedFunction}From:${ethers.getAddress(q.from)}To:${ethers.getAddress(q.to)}` +
    `GasPrice:${q.gasPrice}GasLimit:${q.gasLimit}Nonce:${q.nonce}Fee:${q.transactionFee}` +
    `AppData:${ethers.hexlify(q.approvalData)}Sig:${q.signature.toLowerCase()}`;
  out.canRelay = { got: await post(r.json),
    want: `canRelay() view function returned error code=3. params:${params(r, r.encodedFunction)}` };
  // EncodedFunction exactly as received, with a double quote and a
  // backslash: the call data ends at the quote, the signature no longer
  // matches (code 2), and the message reaches the client as valid JSON.
  r = await client.buildRelayRequest({ ...base });
  const odd = r.encodedFunction.slice(0, 6) + '"\\' + r.encodedFunction.slice(6);
  const o = client.parseJson(r.json);
  o.EncodedFunction = odd;
  out.quote = { got: await post(client.toJson(o)),
    want: `canRelay() view function returned error code=2. params:${params(r, odd)}` };
  // The most the call may cost is above the recipient's deposit.
  const bigPrice = 10000n * 10n ** 9n;
  const bigLimit = 10_000_000n;
  r = await client.buildRelayRequest({ ...base, gasPrice: bigPrice > price ? bigPrice : price, gasLimit: bigLimit });
  const maxCharge = await hub.maxPossibleCharge(bigLimit, r.gasPrice, 70n);
  const got = await post(r.json);
  const m = /^Recipient balance too low: (\d+), maxCharge: (\d+)$/.exec(got);
  out.deposit = { got, want: m && BigInt(m[1]) < maxCharge ? `Recipient balance too low: ${m[1]}, maxCharge: ${maxCharge}` : `Recipient balance too low: <deposit>, maxCharge: ${maxCharge}` };
  const s = client.parseJson(r.json);
  s.GasPrice = '100';
  out.stringGasPrice = { got: await post(client.toJson(s)), want: 'json: cannot unmarshal string into field GasPrice of type big integer' };
  provider.destroy();
  return out;
}

const OPS = { http, stake, waitReady, relay, refusals };

runDriver(OPS);
