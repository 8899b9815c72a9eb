'use strict';
// The relay's JavaScript test client, over ethers, for the tests of every
// layer (the engine's oracles, the contract tests, the daemon's scenarios):
// the hub and sample recipient bindings, staking, funding, removing and
// unstaking relays, relay requests built and signed as the hub checks them,
// posts to a relay's "/relay" and "/getaddr", and the check of the signed
// transaction that comes back. Deploying the contracts is
// contracts/deploy.js; the command line is e2e/client/relay-client.js.
const fs = require('fs');
const path = require('path');
const { ethers } = require('ethers');

const HUB_ABI_FILE = path.join(__dirname, '..', '..', '..', '..', '..', 'contracts', 'abi', 'IRelayHub.abi.json');
const HUB_ABI = JSON.parse(fs.readFileSync(HUB_ABI_FILE, 'utf8'));

const RECIPIENT_ABI = [
  'function hub() view returns (address)',
  'function owner() view returns (address)',
  'function counter() view returns (uint256)',
  'function lastSender() view returns (address)',
  'function lastMessage() view returns (string)',
  'function refused(address) view returns (bool)',
  'function increment()',
  'function say(string message)',
  'function fail()',
  'function spin()',
  'function setRefused(address from, bool isRefused)',
  'function acceptRelayedCall(address relay, address from, bytes encodedFunction, bytes approvalData) view returns (uint256)',
  'event Incremented(address indexed sender, uint256 counter)',
  'event Said(address indexed sender, string message)',
];

/// The hub's tag in every signed request hash (see contracts/RelayHub.sol).
const REQUEST_TAG = ethers.id('quenvar.relay-request.v1');

/// canRelay's status codes (contracts/RelayHub.sol).
const CanRelay = Object.freeze({
  OK: 0n,
  RELAY_NOT_REGISTERED: 1n,
  WRONG_SIGNATURE: 2n,
  WRONG_NONCE: 3n,
  UNACCEPTABLE_TERMS: 4n,
  RECIPIENT_REFUSED: 5n,
  DEPOSIT_TOO_LOW: 6n,
  GAS_PRICE_BELOW_REQUEST: 7n,
});

/// getRelay's state values.
const RelayState = Object.freeze({ Unknown: 0n, Staked: 1n, Registered: 2n, Removed: 3n, Penalized: 4n });

// ---- JSON with exact big integers ------------------------------------------

/// JSON text of `value` in which every BigInt is a bare JSON integer (never
/// a string, never a float). Plain numbers must be safe integers.
function toJson(value) {
  if (value === null) return 'null';
  switch (typeof value) {
    case 'bigint':
      return value.toString();
    case 'number':
      if (!Number.isSafeInteger(value)) throw new Error(`toJson: ${value} is not a safe integer; use a BigInt`);
      return String(value);
    case 'string':
    case 'boolean':
      return JSON.stringify(value);
    case 'object':
      if (Array.isArray(value)) return '[' + value.map(toJson).join(',') + ']';
      if (![Object.prototype, null].includes(Object.getPrototypeOf(value))) {
        throw new Error(`toJson: cannot write a ${value.constructor?.name ?? 'object'}; only plain objects`);
      }
      return (
        '{' +
        Object.entries(value)
          .filter(([, v]) => v !== undefined)
          .map(([k, v]) => JSON.stringify(k) + ':' + toJson(v))
          .join(',') +
        '}'
      );
    default:
      throw new Error(`toJson: cannot write a ${typeof value}`);
  }
}

/// Parses JSON text; integers (no fraction, no exponent) become BigInt, other
/// numbers Number. Throws on anything that is not strict JSON.
function parseJson(text) {
  let i = 0;
  const fail = (what) => {
    throw new SyntaxError(`parseJson: ${what} at offset ${i}`);
  };
  const ws = () => {
    while (i < text.length && ' \t\n\r'.includes(text[i])) i++;
  };
  const value = () => {
    ws();
    const c = text[i];
    if (c === '{') {
      i++;
      const obj = {};
      ws();
      if (text[i] === '}') return i++, obj;
      for (;;) {
        ws();
        if (text[i] !== '"') fail('expected a key');
        const k = string();
        ws();
        if (text[i++] !== ':') fail('expected ":"');
        obj[k] = value();
        ws();
        const d = text[i++];
        if (d === '}') return obj;
        if (d !== ',') fail('expected "," or "}"');
      }
    }
    if (c === '[') {
      i++;
      const arr = [];
      ws();
      if (text[i] === ']') return i++, arr;
      for (;;) {
        arr.push(value());
        ws();
        const d = text[i++];
        if (d === ']') return arr;
        if (d !== ',') fail('expected "," or "]"');
      }
    }
    if (c === '"') return string();
    for (const [word, v] of [['true', true], ['false', false], ['null', null]]) {
      if (text.startsWith(word, i)) return (i += word.length), v;
    }
    const m = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(text.slice(i));
    if (!m) fail('unexpected character');
    i += m[0].length;
    return m[2] || m[3] ? Number(m[0]) : BigInt(m[0]);
  };
  const string = () => {
    const m = /^"(?:[^"\\\u0000-\u001f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*"/.exec(text.slice(i));
    if (!m) fail('bad string');
    i += m[0].length;
    return JSON.parse(m[0]);
  };
  const v = value();
  ws();
  if (i !== text.length) fail('trailing text');
  return v;
}

// ---- chain access ------------------------------------------------------------

/// A provider that polls every 100 ms (ethers' default is 4 s), keeps no
/// answers (ethers' default cache of 250 ms hands out stale pending nonces
/// to quick successive sends) and, given the chain id, does not ask for it
/// again and again.
function connect(rpcUrl, chainId) {
  const options = { pollingInterval: 100, cacheTimeout: -1 };
  if (chainId !== undefined) options.staticNetwork = ethers.Network.from(Number(chainId));
  return new ethers.JsonRpcProvider(rpcUrl, chainId === undefined ? undefined : Number(chainId), options);
}

function readInfo(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

function hubAt(address, runner) {
  return new ethers.Contract(address, HUB_ABI, runner);
}

function recipientAt(address, runner) {
  return new ethers.Contract(address, RECIPIENT_ABI, runner);
}

async function mined(txPromise) {
  const tx = await txPromise;
  const receipt = await tx.wait();
  if (!receipt || receipt.status !== 1) throw new Error(`transaction ${tx.hash} failed`);
  return receipt;
}

/// Stakes `relay` on the hub from `owner` and sends `fund` wei to the relay's
/// own account (0 sends nothing).
async function stakeRelay(hub, owner, relay, { stake = ethers.parseEther('1'), unstakeDelay = 3600n, fund = ethers.parseEther('1') } = {}) {
  const h = hub.connect(owner);
  const stakeReceipt = await mined(h.stake(relay, unstakeDelay, { value: stake }));
  let fundReceipt = null;
  if (BigInt(fund) > 0n) fundReceipt = await mined(owner.sendTransaction({ to: relay, value: fund }));
  return { stakeReceipt, fundReceipt };
}

async function depositFor(hub, signer, target, amount) {
  return mined(hub.connect(signer).depositFor(target, { value: amount }));
}

async function removeRelay(hub, owner, relay) {
  return mined(hub.connect(owner).removeRelayByOwner(relay));
}

/// Moves the node's clock `seconds` forward and mines a block at the new time
/// (anvil and other development nodes).
async function advanceTime(provider, seconds) {
  await provider.send('evm_increaseTime', [Number(seconds)]);
  await provider.send('evm_mine', []);
}

/// Unstakes a removed relay from `owner`. With `advance` (the default) the
/// node's clock is first moved past the relay's unstake time when needed.
async function unstakeRelay(hub, owner, relay, { advance = true } = {}) {
  const provider = owner.provider;
  if (advance) {
    const { unstakeTime } = await hub.getRelay(relay);
    const latest = await provider.getBlock('latest');
    const now = BigInt(latest.timestamp);
    if (unstakeTime > now) await advanceTime(provider, unstakeTime - now);
  }
  return mined(hub.connect(owner).unstake(relay));
}

// ---- relay requests ----------------------------------------------------------

const bytesOf = (b) => (b === undefined || b === null ? new Uint8Array() : ethers.getBytes(b));

/// The hash a sender signs for one request (the hub's scheme, see
/// contracts/RelayHub.sol). approvalData is deliberately not part of it.
function requestHash({ chainId, hub, relay, from, to, encodedFunction, transactionFee, gasPrice, gasLimit, nonce }) {
  return ethers.keccak256(
    ethers.AbiCoder.defaultAbiCoder().encode(
      ['bytes32', 'uint256', 'address', 'address', 'address', 'address', 'bytes32', 'uint256', 'uint256', 'uint256', 'uint256'],
      [REQUEST_TAG, chainId, hub, relay, from, to, ethers.keccak256(bytesOf(encodedFunction)), transactionFee, gasPrice, gasLimit, nonce],
    ),
  );
}

/// 65-byte signature (r, s, v with v 27 or 28) of the request by `wallet`,
/// as an Ethereum signed message.
async function signRequest(wallet, fields) {
  return wallet.signMessage(ethers.getBytes(requestHash(fields)));
}

const addressJson = (a) => ethers.getAddress(a).toLowerCase();
const base64 = (b) => Buffer.from(bytesOf(b)).toString('base64');

/// The JSON body of a RelayTransactionRequest, keys in the relay's order,
/// big numbers as bare JSON integers, bytes in standard Base64.
function relayRequestJson(r) {
  return toJson({
    EncodedFunction: ethers.hexlify(bytesOf(r.encodedFunction)),
    ApprovalData: base64(r.approvalData),
    Signature: base64(r.signature),
    From: addressJson(r.from),
    To: addressJson(r.to),
    GasPrice: BigInt(r.gasPrice),
    GasLimit: BigInt(r.gasLimit),
    RecipientNonce: BigInt(r.nonce),
    RelayMaxNonce: BigInt(r.relayMaxNonce),
    RelayFee: BigInt(r.transactionFee),
    RelayHubAddress: addressJson(r.hub),
  });
}

/// Builds and signs a request for `relay` (its account address) at `hub`.
/// Missing fields are read from the chain: chainId, the sender's hub nonce,
/// and relayMaxNonce = the relay's pending nonce + `nonceSlack`.
/// Returns the fields (with `signature`) and the JSON body (`json`).
async function buildRelayRequest({
  sender,
  hub,
  relay,
  to,
  encodedFunction,
  transactionFee,
  gasPrice,
  gasLimit,
  nonce,
  relayMaxNonce,
  nonceSlack = 3n,
  approvalData = '0x',
  chainId,
}) {
  const provider = sender.provider;
  const hubAddress = typeof hub === 'string' ? hub : await hub.getAddress();
  if (chainId === undefined) chainId = (await provider.getNetwork()).chainId;
  if (nonce === undefined) nonce = await hubAt(hubAddress, provider).getNonce(sender.address);
  if (relayMaxNonce === undefined) relayMaxNonce = BigInt(await provider.getTransactionCount(relay, 'pending')) + BigInt(nonceSlack);
  const fields = {
    chainId: BigInt(chainId),
    hub: hubAddress,
    relay,
    from: sender.address,
    to,
    encodedFunction: ethers.hexlify(bytesOf(encodedFunction)),
    transactionFee: BigInt(transactionFee),
    gasPrice: BigInt(gasPrice),
    gasLimit: BigInt(gasLimit),
    nonce: BigInt(nonce),
    relayMaxNonce: BigInt(relayMaxNonce),
    approvalData: ethers.hexlify(bytesOf(approvalData)),
  };
  fields.signature = await signRequest(sender, fields);
  return { ...fields, json: relayRequestJson(fields) };
}

// ---- the relay's HTTP routes -------------------------------------------------

async function httpText(url, init) {
  const res = await fetch(url, init);
  const text = await res.text();
  if (res.status !== 200) throw new Error(`${url}: HTTP ${res.status}: ${text}`);
  return text;
}

/// "/getaddr": { RelayServerAddress, MinGasPrice (BigInt), Ready, Version }.
async function getAddr(relayUrl) {
  return parseJson(await httpText(new URL('/getaddr', relayUrl)));
}

/// POSTs a request body (JSON text) to "/relay" and returns the parsed reply:
/// the signed transaction, or an object with "error".
async function postRelay(relayUrl, body) {
  return parseJson(
    await httpText(new URL('/relay', relayUrl), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body,
    }),
  );
}

const QUANTITY = /^0x(0|[1-9a-f][0-9a-f]*)$/;
const DATA = /^0x([0-9a-f]{2})*$/;

function quantity(reply, key) {
  const v = reply[key];
  if (typeof v !== 'string' || !QUANTITY.test(v)) throw new Error(`signed transaction: "${key}" is not a quantity: ${JSON.stringify(v)}`);
  return BigInt(v);
}

const SIGNED_TX_KEYS = ['nonce', 'gasPrice', 'gas', 'to', 'value', 'input', 'v', 'r', 's', 'hash'];

/// Checks the "/relay" reply form of a signed legacy transaction (the
/// JSON-RPC transaction object without block fields), rebuilds the signed
/// RLP encoding, recomputes the hash and recovers the signer.
/// Returns { nonce, gasPrice, gasLimit, to, value, data, v, r, s, hash,
/// chainId (null before EIP-155), from, serialized }.
/// Throws when a field is malformed or the hash does not match; with
/// `expectedFrom` also when the signer differs.
function checkSignedTransaction(reply, { expectedFrom } = {}) {
  if (reply === null || typeof reply !== 'object') throw new Error('signed transaction: not an object');
  if ('error' in reply) throw new Error(`relay refused: ${reply.error}`);
  const keys = Object.keys(reply);
  if (keys.join() !== SIGNED_TX_KEYS.join()) throw new Error(`signed transaction: keys ${keys.join()} instead of ${SIGNED_TX_KEYS.join()}`);
  const tx = {
    nonce: quantity(reply, 'nonce'),
    gasPrice: quantity(reply, 'gasPrice'),
    gasLimit: quantity(reply, 'gas'),
    value: quantity(reply, 'value'),
    v: quantity(reply, 'v'),
    r: quantity(reply, 'r'),
    s: quantity(reply, 's'),
  };
  if (reply.to !== null && !(typeof reply.to === 'string' && /^0x[0-9a-f]{40}$/.test(reply.to))) {
    throw new Error(`signed transaction: bad "to": ${JSON.stringify(reply.to)}`);
  }
  if (typeof reply.input !== 'string' || !DATA.test(reply.input)) throw new Error('signed transaction: bad "input"');
  if (typeof reply.hash !== 'string' || !/^0x[0-9a-f]{64}$/.test(reply.hash)) throw new Error('signed transaction: bad "hash"');
  tx.to = reply.to;
  tx.data = reply.input;

  let chainId = null;
  let yParity;
  if (tx.v === 27n || tx.v === 28n) {
    yParity = Number(tx.v - 27n);
  } else if (tx.v >= 35n) {
    chainId = (tx.v - 35n) / 2n;
    yParity = Number((tx.v - 35n) % 2n);
  } else {
    throw new Error(`signed transaction: bad v ${tx.v}`);
  }
  const n = (x) => ethers.toBeArray(x); // minimal big-endian, empty for 0
  const fields = [n(tx.nonce), n(tx.gasPrice), n(tx.gasLimit), tx.to === null ? '0x' : tx.to, n(tx.value), tx.data];
  const serialized = ethers.encodeRlp([...fields, n(tx.v), n(tx.r), n(tx.s)]);
  const hash = ethers.keccak256(serialized);
  if (hash !== reply.hash) throw new Error(`signed transaction: hash ${reply.hash} but the fields hash to ${hash}`);
  const unsigned = chainId === null ? ethers.encodeRlp(fields) : ethers.encodeRlp([...fields, n(chainId), '0x', '0x']);
  const from = ethers.recoverAddress(ethers.keccak256(unsigned), {
    r: ethers.toBeHex(tx.r, 32),
    s: ethers.toBeHex(tx.s, 32),
    yParity,
  });
  if (expectedFrom !== undefined && from.toLowerCase() !== expectedFrom.toLowerCase()) {
    throw new Error(`signed transaction: signed by ${from}, expected ${expectedFrom}`);
  }
  return { ...tx, chainId, from, hash, serialized };
}

/// The whole round: asks "/getaddr", builds and signs a request for that
/// relay (gas price: the relay's MinGasPrice unless given), posts it to
/// "/relay", and checks that the reply is a relayCall to the hub signed by
/// the relay. Returns { relayAddress, request, reply, tx }.
async function relayTransaction(relayUrl, options) {
  const addr = await getAddr(relayUrl);
  const relayAddress = ethers.getAddress(addr.RelayServerAddress);
  const request = await buildRelayRequest({ gasPrice: addr.MinGasPrice, ...options, relay: relayAddress });
  const reply = await postRequestBody(relayUrl, request.json);
  const tx = checkSignedTransaction(reply, { expectedFrom: relayAddress });
  if (tx.to === null || tx.to.toLowerCase() !== request.hub.toLowerCase()) throw new Error(`relayed transaction goes to ${tx.to}, not the hub`);
  const selector = hubAt(request.hub).interface.getFunction('relayCall').selector;
  if (!tx.data.startsWith(selector)) throw new Error('relayed transaction is not a relayCall');
  return { relayAddress, request, reply, tx };
}

async function postRequestBody(relayUrl, json) {
  const reply = await postRelay(relayUrl, json);
  if (reply && typeof reply === 'object' && 'error' in reply) throw new Error(`relay refused: ${reply.error}`);
  return reply;
}

/// Waits until the node has mined `hash`; returns the receipt.
async function waitMined(provider, hash, timeoutMs = 30000) {
  const receipt = await provider.waitForTransaction(hash, 1, timeoutMs);
  if (!receipt) throw new Error(`transaction ${hash} not mined in ${timeoutMs} ms`);
  return receipt;
}

/// The hub's events about `relay` (Staked, RelayAdded, RelayRemoved,
/// Unstaked) in chain order: { event, blockNumber, timestamp, ...the event's
/// named arguments }.
async function relayEvents(hub, relay) {
  const provider = hub.runner.provider ?? hub.runner;
  const out = [];
  for (const name of ['Staked', 'RelayAdded', 'RelayRemoved', 'Unstaked']) {
    for (const log of await hub.queryFilter(hub.filters[name](relay), 0, 'latest')) {
      const block = await provider.getBlock(log.blockNumber);
      const entry = { event: name, blockNumber: BigInt(log.blockNumber), logIndex: BigInt(log.index), timestamp: BigInt(block.timestamp) };
      log.fragment.inputs.forEach((input, i) => {
        const v = log.args[i];
        entry[input.name] = typeof v === 'string' && ethers.isAddress(v) ? ethers.getAddress(v) : v;
      });
      out.push(entry);
    }
  }
  out.sort((a, b) => (a.blockNumber === b.blockNumber ? Number(a.logIndex - b.logIndex) : a.blockNumber < b.blockNumber ? -1 : 1));
  return out;
}

/// A transaction with its receipt (null fields while unmined) and its
/// recipient's balance at the blocks before and at the one that holds it.
async function transactionReport(provider, hash) {
  const tx = await provider.getTransaction(hash);
  if (!tx) return { hash, known: false };
  const receipt = await provider.getTransactionReceipt(hash);
  const report = {
    hash,
    known: true,
    from: tx.from,
    to: tx.to,
    nonce: BigInt(tx.nonce),
    value: tx.value,
    gasPrice: tx.gasPrice,
    gasLimit: tx.gasLimit,
    chainId: tx.chainId,
    blockNumber: receipt ? BigInt(receipt.blockNumber) : null,
    status: receipt ? BigInt(receipt.status) : null,
    gasUsed: receipt ? receipt.gasUsed : null,
    toBalanceBefore: null,
    toBalanceAfter: null,
  };
  if (receipt && tx.to) {
    report.toBalanceBefore = await provider.getBalance(tx.to, receipt.blockNumber - 1);
    report.toBalanceAfter = await provider.getBalance(tx.to, receipt.blockNumber);
  }
  return report;
}

module.exports = {
  HUB_ABI,
  RECIPIENT_ABI,
  REQUEST_TAG,
  CanRelay,
  RelayState,
  toJson,
  parseJson,
  connect,
  readInfo,
  hubAt,
  recipientAt,
  mined,
  stakeRelay,
  depositFor,
  removeRelay,
  advanceTime,
  unstakeRelay,
  requestHash,
  signRequest,
  relayRequestJson,
  buildRelayRequest,
  getAddr,
  postRelay,
  checkSignedTransaction,
  relayTransaction,
  postRequestBody,
  waitMined,
  relayEvents,
  transactionReport,
};
