#!/usr/bin/env node
'use strict';
// A ganache node for scripts/devchain --node ganache: ganache's command line
// takes no port 0, so it is started here through its own module, on
// 127.0.0.1 with a port the system picks, and prints "Listening on
// 127.0.0.1:PORT" as anvil does.
//
//   node scripts/ganache-node.js --chain-id N --block-time S --accounts FILE
//
// FILE is an account list in anvil's --config-out form (available_accounts,
// private_keys); each account gets 10000 ether. A block time of 0 mines each
// transaction as it arrives (ganache's own default).
const fs = require('fs');
const ganache = require('ganache');

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i + 1 < argv.length; i += 2) {
    if (!argv[i].startsWith('--')) throw new Error(`unexpected argument ${argv[i]}`);
    opts[argv[i].slice(2)] = argv[i + 1];
  }
  return opts;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const config = JSON.parse(fs.readFileSync(opts.accounts, 'utf8'));
  const balance = `0x${(10000n * 10n ** 18n).toString(16)}`;
  const server = ganache.server({
    chain: { chainId: Number(opts['chain-id']) },
    wallet: { accounts: config.private_keys.map((secretKey) => ({ secretKey, balance })) },
    miner: { blockTime: Number(opts['block-time'] ?? 0) },
    logging: { quiet: true },
  });
  await server.listen(0, '127.0.0.1');
  console.log(`Listening on 127.0.0.1:${server.address().port}`);
  const stop = () => server.close().then(() => process.exit(0), () => process.exit(1));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((e) => {
  console.error(`ganache-node: ${e.message || e}`);
  process.exit(1);
});
