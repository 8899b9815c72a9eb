'use strict';
// Compiles the hub and the sample recipient with the solc JS compiler
// (offline), and caches the result in a file keyed by the sources, the
// compiler version and the settings.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const SOURCES = ['RelayHub.sol', 'SampleRecipient.sol'];
/// Pinned: solc's default ("osaka") follows the newest fork. "paris" code
/// runs on every fork since the merge, anvil's current default included.
const EVM_VERSION = 'paris';

function compilerInput() {
  const sources = {};
  for (const name of SOURCES) {
    sources[name] = { content: fs.readFileSync(path.join(__dirname, name), 'utf8') };
  }
  return {
    language: 'Solidity',
    sources,
    settings: {
      evmVersion: EVM_VERSION,
      optimizer: { enabled: true, runs: 200 },
      outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object', 'evm.deployedBytecode.object'] } },
    },
  };
}

function cacheKey(input, version) {
  return crypto.createHash('sha256').update(version).update(JSON.stringify(input)).digest('hex');
}

/// Compiles (or reads from `cacheFile` when it matches) and returns
/// { key, solcVersion, evmVersion, warnings, contracts: { Name: { abi, bytecode, deployedBytecode } } }.
/// Throws with the compiler's messages when compilation fails.
function compileContracts({ cacheFile } = {}) {
  const solc = require('solc');
  const input = compilerInput();
  const version = solc.version();
  const key = cacheKey(input, version);
  if (cacheFile && fs.existsSync(cacheFile)) {
    try {
      const cached = JSON.parse(fs.readFileSync(cacheFile, 'utf8'));
      if (cached.key === key) return cached;
    } catch (_) {
      // A damaged cache is compiled again.
    }
  }
  const output = JSON.parse(solc.compile(JSON.stringify(input)));
  const messages = output.errors || [];
  const errors = messages.filter((m) => m.severity === 'error');
  if (errors.length > 0) {
    throw new Error('solc failed:\n' + errors.map((e) => e.formattedMessage).join('\n'));
  }
  const contracts = {};
  for (const file of SOURCES) {
    for (const [name, c] of Object.entries(output.contracts[file] || {})) {
      contracts[name] = {
        abi: c.abi,
        bytecode: '0x' + c.evm.bytecode.object,
        deployedBytecode: '0x' + c.evm.deployedBytecode.object,
      };
    }
  }
  const result = {
    key,
    solcVersion: version,
    evmVersion: EVM_VERSION,
    warnings: messages.filter((m) => m.severity !== 'error').map((m) => m.formattedMessage),
    contracts,
  };
  if (cacheFile) {
    const tmp = `${cacheFile}.${process.pid}.tmp`;
    fs.writeFileSync(tmp, JSON.stringify(result));
    fs.renameSync(tmp, cacheFile);
  }
  return result;
}

module.exports = { compileContracts, EVM_VERSION };
