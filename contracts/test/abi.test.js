'use strict';
// The compiled hub offers exactly the interface the relay carries in
// contracts/abi/IRelayHub.abi.json. Needs no chain.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { ethers } = require('ethers');
const { compileContracts } = require('../compile.js');

const carried = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'abi', 'IRelayHub.abi.json'), 'utf8'));
const compiled = compileContracts();

// The interface-relevant part of an ABI entry: old-style "constant" and
// "payable" keys (which modern solc no longer writes) and solc's
// "internalType" are left out; mutability is compared on stateMutability.
function shape(entry) {
  const params = (list) =>
    (list || []).map((p) => (entry.type === 'event' ? { name: p.name, type: p.type, indexed: p.indexed } : { name: p.name, type: p.type }));
  const s = { type: entry.type, name: entry.name, inputs: params(entry.inputs) };
  if (entry.type === 'function') {
    s.outputs = params(entry.outputs);
    s.stateMutability = entry.stateMutability;
  } else {
    s.anonymous = entry.anonymous;
  }
  return s;
}

const byKind = (abi, kind) => abi.filter((e) => e.type === kind).map(shape);
const sortByName = (list) => [...list].sort((a, b) => a.name.localeCompare(b.name));

test('the carried ABI is what the relay expects: 9 events then 15 functions', () => {
  assert.equal(carried.length, 24);
  assert.deepEqual(
    carried.map((e) => e.type),
    [...Array(9).fill('event'), ...Array(15).fill('function')],
  );
});

test('the compiled hub has exactly the carried functions and events', () => {
  const abi = compiled.contracts.RelayHub.abi;
  // Nothing beyond them: no public getters, no fallback or receive.
  assert.deepEqual(
    [...new Set(abi.map((e) => e.type))].sort(),
    ['constructor', 'event', 'function'],
  );
  const constructor = abi.find((e) => e.type === 'constructor');
  assert.deepEqual(constructor.inputs, []);
  assert.equal(constructor.stateMutability, 'nonpayable');
  for (const kind of ['function', 'event']) {
    assert.deepEqual(sortByName(byKind(abi, kind)), sortByName(byKind(carried, kind)), `${kind}s differ`);
  }
});

test('the carried legacy keys agree with stateMutability', () => {
  for (const f of carried.filter((e) => e.type === 'function')) {
    assert.equal(f.constant, f.stateMutability === 'view' || f.stateMutability === 'pure', f.name);
    assert.equal(f.payable, f.stateMutability === 'payable', f.name);
  }
});

test('selectors and topics computed from either ABI agree', () => {
  const a = new ethers.Interface(carried);
  const b = new ethers.Interface(compiled.contracts.RelayHub.abi);
  const fa = [];
  a.forEachFunction((f) => fa.push(f.selector));
  const fb = [];
  b.forEachFunction((f) => fb.push(f.selector));
  assert.deepEqual(fa.sort(), fb.sort());
  const ea = [];
  a.forEachEvent((e) => ea.push(e.topicHash));
  const eb = [];
  b.forEachEvent((e) => eb.push(e.topicHash));
  assert.deepEqual(ea.sort(), eb.sort());
  assert.equal(
    a.getFunction('canRelay').selector,
    ethers.id('canRelay(address,address,address,bytes,uint256,uint256,uint256,uint256,bytes,bytes)').slice(0, 10),
  );
});

/// The opcodes of runtime code, PUSH data skipped, the trailing CBOR
/// metadata (its length is in the last two bytes) left out.
function opcodes(hex) {
  const code = ethers.getBytes(hex);
  const end = code.length - 2 - ((code[code.length - 2] << 8) | code[code.length - 1]);
  const ops = [];
  for (let i = 0; i < end; i++) {
    ops.push(code[i]);
    if (code[i] >= 0x60 && code[i] <= 0x7f) i += code[i] - 0x5f;
  }
  return ops;
}

test('the contracts compile without warnings, for the pinned EVM version', () => {
  assert.deepEqual(compiled.warnings, []);
  assert.equal(compiled.evmVersion, 'paris');
  // PUSH0 (0x5f) exists from shanghai on: none means the pin took effect.
  for (const name of ['RelayHub', 'SampleRecipient']) {
    const ops = opcodes(compiled.contracts[name].deployedBytecode);
    assert.ok(ops.length > 100, name);
    assert.ok(!ops.includes(0x5f), `${name} uses PUSH0`);
  }
});
